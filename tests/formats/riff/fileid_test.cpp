// Quick identification: a corpus that ffmpeg, sox and ImageMagick write at run time, identified as
// one table (by path, by handle, from memory) and cross-checked with `file --mime-type`; small
// hand-made files for what the tools do not write (transport tables, MP4 brands and tracks,
// WAVE variants, tags larger than the header); the entry points' arguments and sources.
#include "formats/riff/qkfileid.h"

#include <algorithm>
#include <initializer_list>
#include <sstream>

#include "formats/riff/qkriff.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

// ---- the generated corpus ------------------------------------------------------------------------

// Commands run in the corpus folder, four lines at a time; each tool run writes several files, as
// starting the tools costs more than the little they encode. ImageMagick is called by its path.
const char* const kCorpusJobs[] = {
    "sox -V1 -n -r 44100 -c 2 -b 16 s.wav synth 0.1 sine 440 && sox -V1 -n -r 44100 -c 2 -b 16 s.w64 synth 0.1"
    " sine 440 && sox -V1 -n -r 44100 -c 2 -b 16 s.aiff synth 0.1 sine 440 && sox -V1 -n -r 8000 -c 1 -b 16 s.au"
    " synth 0.1 sine 440",
    "$F $A -c:a pcm_s16le -f aiff sowt.aifc -id3v2_version 3 -metadata title=Tone -c:a libmp3lame s.mp3"
    " -c:a mp2 s.mp2 -c:a ac3 s.ac3 -c:a flac s.flac -c:a libvorbis s.ogg -c:a aac -f ipod s.m4a"
    " && $F -i s.m4a -c copy -f mp4 -brand mp42 aac.mp4",
    "$F $V $A -c:v mpeg4 -c:a pcm_s16le s.avi -c:v mpeg1video -c:a mp2 -f mpeg s.mpg"
    " -c:v mpeg2video -c:a mp2 -f vob s.vob -c:v mpeg4 -c:a pcm_s16le qt.mov -c:v wmv2 -c:a wmav2 -f asf s.asf"
    " -c:v mpeg4 -c:a libvorbis s.mkv -map 0:v -c:v mpeg2video m2v.mp4"
    " && cp s.asf s.wma && cp s.asf s.wmv && cp s.asf s.dvr-ms",
    "$F $V $A -c:v libx264 -c:a aac -f mpegts s.ts -c:v libx264 -c:a pcm_s16le -f mov -brand mp42 pcm.mp4"
    " && $F -i s.ts -c copy -f mpegts -mpegts_m2ts_mode 1 s.m2ts -c copy s.mp4 -c copy s.mov -c copy -f 3gp s.3gp",
    "$F $V -c:v libx265 -x265-params log-level=none -f mpegts hevc.ts"
    " && $F -i hevc.ts -c copy -f mpegts -mpegts_m2ts_mode 1 hevc.m2ts -c copy hevc.mp4",
    "$F -f lavfi -i testsrc=size=720x576:rate=25:duration=0.04 -c:v dvvideo -pix_fmt yuv420p -f dv s.dv"
    " && $F -i s.dv -c copy -f mxf_opatom opatom.mxf",
    "$F $V -f lavfi -i sine=sample_rate=48000:duration=0.1 -c:v mpeg2video -c:a pcm_s16le -f mxf op1a.mxf"
    " -map 0:v -c:v libx264 -f mxf avc.mxf -map 0:v -frames:v 1 -c:v exr -pix_fmt gbrpf32le s.exr",
    "$F -f lavfi -i testsrc=size=320x240:rate=25:duration=0.12 -c:v libx264 -x264-params keyint=1 -f mxf avc2.mxf",
    "$M -write s.jpg -write s.png -write s.gif -write s.tif -write s.bmp -write s.tga -write s.psd s.dpx",
};

struct Expected {
  const char* name;
  DWORD byPath;    // the file by its path (extension included)
  DWORD inMemory;  // its first 64 KiB through the buffer overload (no extension, no handle)
  const char* mime;  // what `file --mime-type` says, or null when it has nothing specific
};
// In memory the frame-sync scans, which run without an extension, may meet a frame header by
// chance in the compressed payload: then the payload decides and the answer is not checked.
constexpr DWORD kPayload = 0xFFFFFFFFu;

const Expected kCorpus[] = {
    {"s.wav", QKFILEID_WAVE, QKFILEID_WAVE, "audio/x-wav"},
    {"s.w64", QKFILEID_WAVE64, QKFILEID_WAVE64, "audio/x-w64"},
    {"s.aiff", QKFILEID_AIFF, QKFILEID_AIFF, "audio/x-aiff"},
    {"sowt.aifc", QKFILEID_AIFF, QKFILEID_AIFF, "audio/x-aiff"},
    {"s.au", QKFILEID_AU, QKFILEID_AU, "audio/basic"},
    {"s.mp3", QKFILEID_MP3, QKFILEID_MP3, "audio/mpeg"},
    {"s.mp2", QKFILEID_MP2, QKFILEID_MP2, "audio/mpeg"},
    {"s.ac3", QKFILEID_AC3, QKFILEID_AC3, "audio/vnd.dolby.dd-raw"},
    {"s.flac", QKFILEID_FLAC, QKFILEID_FLAC, "audio/flac"},
    {"s.ogg", QKFILEID_OGG, QKFILEID_OGG, "audio/ogg"},
    {"s.m4a", QKFILEID_M4A, QKFILEID_M4A, "audio/x-m4a"},
    // MPEG-4 general brand and an AAC-LC track, no video: AAC. From memory the tracks cannot be
    // read, and the family brand of the ftyp box alone is no layout the atom test knows.
    {"aac.mp4", QKFILEID_AAC, kPayload, "video/mp4"},
    {"s.avi", QKFILEID_AVI, QKFILEID_AVI, "video/x-msvideo"},
    {"s.mpg", QKFILEID_MPEG1, QKFILEID_MPEG1, "video/mpeg"},
    {"s.vob", QKFILEID_MPEG2, QKFILEID_MPEG2, "video/mpeg"},
    // The tools write a service table before the association table: only the sync bytes count.
    {"s.ts", QKFILEID_MPEGTS, QKFILEID_MPEGTS, nullptr},
    {"s.m2ts", QKFILEID_MPEGTS, QKFILEID_MPEGTS, nullptr},
    {"hevc.ts", QKFILEID_MPEGTS, QKFILEID_MPEGTS, nullptr},
    {"hevc.m2ts", QKFILEID_MPEGTS, QKFILEID_MPEGTS, nullptr},
    // AVC brand (and track) with AAC: MP4 AVC; from memory the brands decide without the tracks.
    {"s.mp4", QKFILEID_MP4AVC, QKFILEID_QUICKTIME, "video/mp4"},
    {"hevc.mp4", QKFILEID_MP4HEVC, QKFILEID_QUICKTIME, "video/mp4"},
    {"pcm.mp4", QKFILEID_MP4AVCPCM, kPayload, "video/mp4"},
    {"m2v.mp4", QKFILEID_MP4MPEG2, QKFILEID_QUICKTIME, "video/mp4"},
    {"s.3gp", QKFILEID_3GP, QKFILEID_3GP, "video/3gpp"},
    // QuickTime keeps the AAC configuration inside a "wave" atom, which the classifier does not
    // look into: an AVC track beside a sound track that is not known as AAC is no MP4 AVC file.
    {"s.mov", QKFILEID_QUICKTIME, QKFILEID_QUICKTIME, "video/quicktime"},
    {"qt.mov", QKFILEID_QUICKTIME, QKFILEID_QUICKTIME, "video/quicktime"},
    // The tool's OP-Atom label has another qualifier byte (10 03, not 10 02): the partition pack
    // decides.
    {"opatom.mxf", QKFILEID_MXF, QKFILEID_MXF, "application/mxf"},
    {"op1a.mxf", QKFILEID_MXF, QKFILEID_MXF, "application/mxf"},
    {"avc.mxf", QKFILEID_MXFAVC, QKFILEID_MXF, "application/mxf"},
    // From 14,336 header bytes on the picture coding key must follow; the tool's key carries
    // another version byte (0D, not 0A).
    {"avc2.mxf", QKFILEID_MXF, QKFILEID_MXF, "application/mxf"},
    {"s.dv", QKFILEID_DV, QKFILEID_DV, "video/x-dv"},
    {"s.asf", QKFILEID_WMV, QKFILEID_ASF, "video/x-ms-asf"},
    {"s.wmv", QKFILEID_WMV, QKFILEID_ASF, "video/x-ms-asf"},
    {"s.wma", QKFILEID_WMA, QKFILEID_ASF, "video/x-ms-asf"},
    {"s.dvr-ms", QKFILEID_DVRMS, QKFILEID_ASF, "video/x-ms-asf"},
    {"s.mkv", QKFILEID_MATROSKA, kPayload, "video/x-matroska"},
    {"s.jpg", QKFILEID_JPEG, QKFILEID_JPEG, "image/jpeg"},
    {"s.png", QKFILEID_PNG, QKFILEID_PNG, "image/png"},
    {"s.gif", QKFILEID_GIF, QKFILEID_GIF, "image/gif"},
    {"s.tif", QKFILEID_TIF, QKFILEID_TIF, "image/tiff"},
    {"s.bmp", QKFILEID_BMP, QKFILEID_BMP, "image/bmp"},
    {"s.tga", QKFILEID_TARGA, QKFILEID_TARGA, "image/x-tga"},
    {"s.psd", QKFILEID_PSD, QKFILEID_PSD, "image/vnd.adobe.photoshop"},
    {"s.dpx", QKFILEID_DPX, QKFILEID_DPX, "image/x-dpx"},
    {"s.exr", QKFILEID_EXR, QKFILEID_EXR, "image/x-exr"},
};

std::u16string U16(const std::string& s) { return qktest::FromNativePath(s); }
LPCWSTR FidW(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

Bytes ReadWholeFile(const std::filesystem::path& p, size_t most = SIZE_MAX) {
  std::ifstream in(p, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() > most) b.resize(most);
  return b;
}

void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

DWORD IdentifyPath(const std::filesystem::path& p, DWORD flags = 0) {
  QKFILEID_IDENTIFIED_TYPE type = QKFILEID_NONE;
  QkIsQuicklyIdentifiableMediaFileFormat(FidW(U16(p.string())), flags, &type);
  return type;
}

DWORD IdentifyBytes(Bytes b, DWORD flags = 0) {
  QKFILEID_IDENTIFIED_TYPE type = QKFILEID_NONE;
  QkIsQuicklyIdentifiableMediaFileFormat(static_cast<void*>(b.data()), DWORD(b.size()), flags, &type);
  return type;
}

// The packets of a transport stream (188 or 192 bytes) without those of one PID.
Bytes DropPid(const Bytes& ts, size_t packet, unsigned pid) {
  Bytes out;
  const size_t sync = packet - 188;
  for (size_t at = 0; at + packet <= ts.size(); at += packet) {
    const uint8_t* p = ts.data() + at + sync;
    if (unsigned((p[1] & 0x1F) << 8 | p[2]) != pid) out.insert(out.end(), ts.data() + at, ts.data() + at + packet);
  }
  return out;
}

std::filesystem::path corpus;  // the folder of the generated files

void IdentifyTheTable() {
  const bool haveFile = Shell("command -v file >/dev/null") == 0;
  for (const Expected& e : kCorpus) {
    SCOPED_TRACE(e.name);
    const auto path = corpus / e.name;
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(IdentifyPath(path), e.byPath);
    if (e.inMemory != kPayload) {
      EXPECT_EQ(IdentifyBytes(ReadWholeFile(path, 65536)), e.inMemory);
    }
    if (haveFile && e.mime) {
      std::string mime;
      Shell("file -b --mime-type '" + path.string() + "'", &mime);
      EXPECT_EQ(mime, std::string(e.mime) + "\n");
    }
  }
}

// The transport streams that ffmpeg writes, with the service table dropped so that the
// association table comes first (as cameras write them): the program map tables decide.
void TransportTablesOfTheTools() {
  struct Case {
    const char* name;
    size_t packet;
    DWORD want;
  } cases[] = {{"hevc.ts", 188, QKFILEID_MPEGTSHEVC},
               {"hevc.m2ts", 192, QKFILEID_MPEGTSHEVC},
               {"s.ts", 188, QKFILEID_MPEGTS},
               {"s.m2ts", 192, QKFILEID_MPEGTS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ts = DropPid(ReadWholeFile(corpus / c.name), c.packet, 0x11);
    ASSERT_GT(ts.size(), 3 * c.packet);
    EXPECT_EQ(IdentifyBytes(ts), c.want);
  }
}

// The MXF files of the tool with the labels that the probes know: the OP-Atom label with the
// qualifier 10 02, the AVC picture coding key of version 0A.
void MxfLabels() {
  auto patch = [](Bytes b, const Bytes& from, const Bytes& to) {
    for (auto at = b.begin(); (at = std::search(at, b.end(), from.begin(), from.end())) != b.end();)
      at = std::copy(to.begin(), to.end(), at);
    return b;
  };
  const Bytes opAtom = patch(ReadWholeFile(corpus / "opatom.mxf"),
                             {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x02, 0x01, 0x10, 0x03},
                             {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x02, 0x01, 0x10, 0x02});
  WriteFile(corpus / "label.mxf", opAtom);
  WriteFile(corpus / "label.dat", opAtom);
  EXPECT_EQ(IdentifyPath(corpus / "label.mxf"), QKFILEID_MXFOPATOM);
  EXPECT_EQ(IdentifyPath(corpus / "label.dat"), QKFILEID_MXF);  // the partition pack key
  const Bytes avc = patch(ReadWholeFile(corpus / "avc2.mxf"), {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x02},
                          {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0A, 0x04, 0x01, 0x02});
  ASSERT_GE(avc.size(), 14336u);
  WriteFile(corpus / "key.mxf", avc);
  EXPECT_EQ(IdentifyPath(corpus / "key.mxf"), QKFILEID_MXFAVC);
  EXPECT_EQ(IdentifyPath(corpus / "key.mxf", QKFILEID_NOEXTENSION), QKFILEID_MXF);
}

// With category flags only the chosen categories' tests run.
void Categories() {
  struct Case {
    const char* name;
    DWORD flags, want;
  } cases[] = {
      {"s.wav", QKFILEID_CATEGORY_IMAGE, QKFILEID_UNKNOWN},
      {"s.png", QKFILEID_CATEGORY_IMAGE, QKFILEID_PNG},
      {"s.png", QKFILEID_CATEGORY_AUDIO | QKFILEID_CATEGORY_VIDEO, QKFILEID_UNKNOWN},
      {"s.wav", QKFILEID_CATEGORY_AUDIO, QKFILEID_WAVE},
      {"aac.mp4", QKFILEID_CATEGORY_AUDIO, QKFILEID_AAC},
      {"aac.mp4", QKFILEID_CATEGORY_VIDEO, QKFILEID_UNKNOWN},
      {"s.mp4", QKFILEID_CATEGORY_VIDEO, QKFILEID_MP4AVC},
      {"s.mp4", QKFILEID_CATEGORY_AUDIO, QKFILEID_UNKNOWN},
      {"s.asf", QKFILEID_NOEXTENSION, QKFILEID_ASF},
      {"s.wma", QKFILEID_NOEXTENSION, QKFILEID_ASF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    EXPECT_EQ(IdentifyPath(corpus / c.name, c.flags), c.want);
  }
}

// Makes the corpus (once: the tools take seconds) and runs the checks on it.
TEST(FileIdCorpus, GeneratedFiles) {
  if (Shell("command -v ffmpeg && command -v sox && test -x /usr/bin/convert") != 0)
    GTEST_SKIP() << "ffmpeg, sox or ImageMagick missing";
  corpus = std::filesystem::temp_directory_path() / ("qk_fileid_" + std::to_string(getpid()));
  std::filesystem::remove_all(corpus);
  std::filesystem::create_directories(corpus);
  std::ostringstream jobs;
  for (const char* job : kCorpusJobs) jobs << job << "\n";
  const std::string lines = jobs.str();
  WriteFile(corpus / "jobs", Bytes(lines.begin(), lines.end()));
  const std::string env =
      "export F='ffmpeg -v error -y -nostdin' A='-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.1'"
      " V='-f lavfi -i testsrc=size=64x48:rate=25:duration=0.1' M='/usr/bin/convert -size 64x48 "
      "gradient:red-blue'; ";
  std::string out;
  const int made = Shell("cd '" + corpus.string() + "' && " + env + "xargs -P4 -d '\\n' -n1 sh -c < jobs", &out);
  if (made == 0) {
    {
      SCOPED_TRACE("table");
      IdentifyTheTable();
    }
    {
      SCOPED_TRACE("transport tables");
      TransportTablesOfTheTools();
    }
    {
      SCOPED_TRACE("MXF labels");
      MxfLabels();
    }
    {
      SCOPED_TRACE("categories");
      Categories();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(corpus, ec);
  ASSERT_EQ(made, 0) << out;
}

// ---- hand-made files ---------------------------------------------------------------------------

void PutBe16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// A transport stream packet of a PID carrying a section (pointer byte first) or other payload.
Bytes Packet(unsigned pid, bool unitStart, const Bytes& payload) {
  Bytes p{0x47, uint8_t((unitStart ? 0x40 : 0) | pid >> 8), uint8_t(pid), 0x10};
  p = p + payload;
  p.resize(188, 0xFF);
  return p;
}

// A section: table id, length word, the body and four CRC bytes (not checked by the probe).
Bytes Section(uint8_t table, const Bytes& body) {
  Bytes s{0, table};
  PutBe16(s, uint16_t(0xB000 | (body.size() + 4)));
  return s + body + Bytes(4, 0xCC);
}

Bytes Pat() { return Packet(0, true, Section(0, Bytes{0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00})); }

Bytes Pmt(std::initializer_list<uint8_t> types) {
  Bytes body{0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00};
  unsigned pid = 0x100;
  for (uint8_t t : types) {
    body.push_back(t);
    PutBe16(body, uint16_t(0xE000 | pid++));
    PutBe16(body, 0xF000);
  }
  return Packet(0x1000, true, Section(2, body));
}

Bytes Stream(std::initializer_list<Bytes> first, size_t prefix = 0) {
  Bytes all;
  for (const Bytes& p : first) all = all + p;
  for (int i = 0; i < 4; ++i) all = all + Packet(0x100, i == 0, Bytes(20, 0));
  if (!prefix) return all;
  Bytes out;
  for (size_t at = 0; at < all.size(); at += 188) out = out + Bytes(prefix, 0) + Bytes(all.begin() + at, all.begin() + at + 188);
  return out;
}

TEST(FileIdFixtures, TransportStreamTables) {
  struct Case {
    const char* what;
    Bytes stream;
    DWORD want;
  } cases[] = {
      {"AVC and AC-3", Stream({Pat(), Pmt({0x1B, 0x81})}), QKFILEID_MPEGTS},
      {"MVC and AC-3", Stream({Pat(), Pmt({0x1B, 0x20, 0x81})}), QKFILEID_MPEGTSMVC},
      {"MVC and LPCM", Stream({Pat(), Pmt({0x1B, 0x20, 0x80})}), QKFILEID_MPEGTSMVC},
      {"MVC alone", Stream({Pat(), Pmt({0x1B, 0x20})}), QKFILEID_MPEGTS},
      {"HEVC", Stream({Pat(), Pmt({0x24})}), QKFILEID_MPEGTSHEVC},
      {"HEVC, 192-byte packets", Stream({Pat(), Pmt({0x24, 0x0F})}, 4), QKFILEID_MPEGTSHEVC},
      {"video before the tables", Stream({Packet(0x100, true, Bytes(8, 0)), Pat(), Pmt({0x24})}), QKFILEID_MPEGTS},
      {"map before association", Stream({Pmt({0x24}), Pat()}), QKFILEID_MPEGTS},
      {"map table id wrong", Stream({Pat(), Packet(0x1000, true, Section(3, Bytes{0, 1, 0xC1, 0, 0, 0xE1, 0, 0xF0, 0, 0x24, 0xE1, 0, 0xF0, 0}))}),
       QKFILEID_MPEGTS},
      {"stream PID without its reserved bits",
       Stream({Pat(), Packet(0x1000, true, Section(2, Bytes{0, 1, 0xC1, 0, 0, 0xE1, 0, 0xF0, 0, 0x24, 0x01, 0, 0xF0, 0}))}),
       QKFILEID_MPEGTS},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IdentifyBytes(c.stream), c.want);
  }
  // Bytes 0 and 4 both 0x47: the tables are not looked at, the sync bytes still count.
  Bytes both = Stream({Pat(), Pmt({0x24})});
  for (size_t at = 0; at < both.size(); at += 188) both[at + 4] = 0x47;
  EXPECT_EQ(IdentifyBytes(both), QKFILEID_MPEGTS);
  // A map that fills its packet and continues in the next is gathered before it is read.
  Bytes body{0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00};
  for (int i = 0; i < 40; ++i) {
    body.push_back(i == 39 ? 0x24 : 0x1B);
    PutBe16(body, uint16_t(0xE100 + i));
    PutBe16(body, 0xF000);
  }
  const Bytes section = Section(2, body);
  EXPECT_EQ(IdentifyBytes(Stream({Pat(), Packet(0x1000, true, Bytes(section.begin(), section.begin() + 184)),
                                  Packet(0x1000, false, Bytes(section.begin() + 184, section.end()))})),
            QKFILEID_MPEGTSHEVC);
}

// ISO boxes: size, type, body; full boxes with version and flags 0.
Bytes Box(const char* type, const Bytes& body) {
  Bytes b;
  PutBe32(b, uint32_t(8 + body.size()));
  PutText(b, type);
  return b + body;
}
Bytes FullBox(const char* type, const Bytes& body) { return Box(type, Bytes(4, 0) + body); }
Bytes Ftyp(const char* major, std::initializer_list<const char*> compatible) {
  Bytes b;
  PutText(b, major);
  Put32(b, 0);
  for (const char* c : compatible) PutText(b, c);
  return Box("ftyp", b);
}
// An MPEG-4 elementary stream descriptor box: object type, and for audio the audio object type.
Bytes Esds(uint8_t objectType, int audioObjectType) {
  Bytes config{objectType, 0x15, 0, 0, 0};
  config = config + Bytes(8, 0);
  if (audioObjectType >= 0) config = config + Bytes{0x05, 2, uint8_t(audioObjectType << 3), 0x10};
  Bytes es{0, 1, 0, 0x04, uint8_t(config.size())};
  es = es + config + Bytes{0x06, 1, 2};
  return FullBox("esds", Bytes{0x03, uint8_t(es.size())} + es);
}
Bytes SampleEntry(const char* codec, bool video, const Bytes& tail = {}) {
  return Box(codec, Bytes(video ? 78 : 28, 0) + tail);
}
Bytes Track(const char* handler, const Bytes& entry) {
  Bytes hdlr = Bytes(4, 0);
  PutText(hdlr, handler);
  hdlr = hdlr + Bytes(13, 0);
  Bytes stsd;
  PutBe32(stsd, 1);
  return Box("trak", Box("tkhd", Bytes(84, 0)) +
                         Box("mdia", FullBox("hdlr", hdlr) +
                                         Box("minf", Box("stbl", FullBox("stsd", stsd + entry)))));
}
Bytes Movie(std::initializer_list<Bytes> tracks) {
  Bytes body = FullBox("mvhd", Bytes(96, 0));
  for (const Bytes& t : tracks) body = body + t;
  return Box("moov", body);
}

class FileIdFiles : public RiffTest {
 protected:
  DWORD ByFile(const std::string& name, const Bytes& bytes, DWORD flags = 0) {
    Write(name, bytes);
    QKFILEID_IDENTIFIED_TYPE type = QKFILEID_NONE;
    QkIsQuicklyIdentifiableMediaFileFormat(FidW(Path(name)), flags, &type);
    return type;
  }
};

TEST_F(FileIdFiles, Mp4BrandsAndTracks) {
  const Bytes mdat = Box("mdat", Bytes(64, 0));
  const Bytes aac = Track("soun", SampleEntry("mp4a", false, Esds(0x40, 2)));
  const Bytes avc = Track("vide", SampleEntry("avc1", true));
  struct Case {
    const char* what;
    Bytes file;
    DWORD want;
  } cases[] = {
      {"M4V major with an avc1 brand", Ftyp("M4V ", {"M4V ", "avc1"}), QKFILEID_MP4AVC},
      {"mp42 with one AAC-LC track", Ftyp("mp42", {"mp42", "isom"}) + Movie({aac}) + mdat, QKFILEID_AAC},
      {"mp42 with AAC main (object type 1)",
       Ftyp("mp42", {"mp42", "isom"}) + Movie({Track("soun", SampleEntry("mp4a", false, Esds(0x40, 1)))}) + mdat,
       QKFILEID_MP4},
      {"movie after the media data", Ftyp("mp42", {"mp42", "isom"}) + mdat + Movie({aac}), QKFILEID_AAC},
      {"mp42, avc1 video and twos sound", Ftyp("mp42", {"mp42"}) + Movie({avc, Track("soun", SampleEntry("twos", false))}),
       QKFILEID_MP4AVCPCM},
      {"isom and mp41, avc1 video and AC-3 sound",
       Ftyp("isom", {"isom", "mp41"}) + Movie({avc, Track("soun", SampleEntry("ac-3", false))}), QKFILEID_MP4},
      {"isom, avc1 video alone", Ftyp("isom", {"isom"}) + Movie({avc}), QKFILEID_MP4AVC},
      {"isom, hev1 video", Ftyp("isom", {"isom"}) + Movie({Track("vide", SampleEntry("hev1", true))}), QKFILEID_MP4HEVC},
      {"isom, MPEG-2 video (object type 0x61)",
       Ftyp("isom", {"isom"}) + Movie({Track("vide", SampleEntry("mp4v", true, Esds(0x61, -1)))}), QKFILEID_MP4MPEG2},
      {"isom, MPEG-4 video (object type 0x20)",
       Ftyp("isom", {"isom"}) + Movie({Track("vide", SampleEntry("mp4v", true, Esds(0x20, -1)))}), QKFILEID_MP4},
      {"no ftyp, avc1 video", Movie({avc}) + mdat, QKFILEID_QUICKTIME},
      {"qt brand, raw sound", Ftyp("qt  ", {"qt  "}) + Movie({Track("soun", SampleEntry("raw ", false))}),
       QKFILEID_QUICKTIME},
      {"free atom first", Box("free", Bytes(8, 1)) + Movie({aac}), QKFILEID_UNKNOWN},
      {"unknown first atom", Box("abcd", Bytes(8, 0)) + Movie({avc}), QKFILEID_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ByFile("f.mp4x", c.file), c.want);
  }
}

TEST_F(FileIdFiles, WaveVariantsAndSmallBuffers) {
  auto wave = [](uint16_t tag, uint32_t riffSize, bool scot) {
    Bytes fmt(18, 0);
    fmt[0] = uint8_t(tag), fmt[1] = uint8_t(tag >> 8);
    Bytes b;
    PutText(b, "RIFF");
    Put32(b, riffSize);
    PutText(b, "WAVE");
    b = b + Chunk("fmt ", fmt) + Chunk("LIST", Bytes(14, 0));  // 60 bytes
    return b + Chunk(scot ? "scot" : "JUNK", Bytes(10, 0)) + Chunk("data", Bytes(100, 0));
  };
  struct Case {
    const char* what;
    Bytes bytes;
    DWORD flags, want;
  } cases[] = {
      {"PCM", wave(1, 1000, false), 0, QKFILEID_WAVE},
      {"lossless tag", wave(0x1971, 1000, false), 0, QKFILEID_WAVELOSSLESS},
      {"lossless tag with scot", wave(0x1971, 1000, true), 0, QKFILEID_WAVELOSSLESS},
      {"scot", wave(1, 1000, true), 0, QKFILEID_WAVESCOT},
      {"scot as wave", wave(1, 1000, true), QKFILEID_SCOTASWAVE, QKFILEID_WAVE},
      {"RIFF size 0", wave(1, 0, false), 0, QKFILEID_UNKNOWN},
      {"GIF87a", Bytes{0x47, 0x49, 0x46, 0x38, 0x37, 0x61}, 0, QKFILEID_GIF},
      {"GIF88a", Bytes{0x47, 0x49, 0x46, 0x38, 0x38, 0x61}, 0, QKFILEID_UNKNOWN},
      {"JPEG in 3 bytes", Bytes{0xFF, 0xD8, 0xFF}, 0, QKFILEID_JPEG},
      {"PAL text", Bytes{'P', 'A', 'L', ' ', '1', '0', '8', '0', 'i'}, 0, QKFILEID_PALNTSC},
      {"NTC in UTF-16", Bytes{'N', 0, 'T', 0, 'C', 0, ' ', 0, 0}, 0, QKFILEID_PALNTSC},
      {"PAL too short", Bytes{'P', 'A', 'L', ' '}, 0, QKFILEID_UNKNOWN},
      {"ea3 tag and EA3 header", Bytes{'e', 'a', '3', 3, 0, 0, 0, 0, 0, 2, 0, 0, 'E', 'A', '3', 0}, 0,
       QKFILEID_OTLEV},
      {"kind 12 record", Bytes{0xFF, 0xFF, 12, 0}, 0, QKFILEID_AUDIO11},
      {"05 38", Bytes{0x05, 0x38, 0, 0}, 0, QKFILEID_AUDIO13},
      {"EBML after a byte", Bytes{0x40, 0x1A, 0x45, 0xDF, 0xA3}, 0, QKFILEID_MATROSKA},
      {"EBML cut", Bytes{0x40, 0x41, 0x1A, 0x45, 0xDF}, 0, QKFILEID_UNKNOWN},
      {"RED2", Bytes{0, 0, 0, 0, 'R', 'E', 'D', '2'}, 0, QKFILEID_R3D},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IdentifyBytes(c.bytes, c.flags), c.want);
  }

  // An ID3v2 tag larger than the header: MP3. A tag followed by "fLaC": FLAC.
  Bytes tag{'I', 'D', '3', 4, 0, 0, 0x00, 0x08, 0x00, 0x00};  // 128 KiB
  tag.resize(65536, 0);
  EXPECT_EQ(ByFile("big.tag", tag), QKFILEID_MP3);
  Bytes flac{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 10};
  flac.resize(20, 0);
  PutText(flac, "fLaC");
  EXPECT_EQ(IdentifyBytes(flac), QKFILEID_FLAC);
}

// Extensions: rows bound to one apply it when given; rows that need one ask for it.
TEST_F(FileIdFiles, Extensions) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  ASSERT_EQ(Tool("ffmpeg -v error -nostdin -f lavfi -i sine=duration=0.3 -c:a mp2 -f mp2 layer2.mp3"), 0);
  const Bytes mp2 = Read("layer2.mp3");
  // A layer II stream named ".mp3": the layer III scan stops at it, the layer II row wants ".mp2".
  EXPECT_EQ(ByFile("layer2.mp3", mp2), QKFILEID_UNKNOWN);
  EXPECT_EQ(ByFile("layer2.mp2", mp2), QKFILEID_MP2);
  EXPECT_EQ(ByFile("layer2.MP2", mp2), QKFILEID_MP2);
  EXPECT_EQ(ByFile("layer2.mp3", mp2, QKFILEID_NOEXTENSION), QKFILEID_MP2);
  Bytes copy = mp2;
  EXPECT_TRUE(IsTypeMP2FindSyncByte(copy.data(), unsigned(copy.size()), nullptr));
  EXPECT_TRUE(IsTypeMP2FindSyncByte(copy.data(), unsigned(copy.size()), u".Mp2"));
  EXPECT_FALSE(IsTypeMP2FindSyncByte(copy.data(), unsigned(copy.size()), u".mp3"));
  EXPECT_FALSE(IsTypeMP2FindSyncByte(copy.data(), 2047, nullptr));
  EXPECT_FALSE(IsTypeMP2FindSyncByte(nullptr, 4096, nullptr));

  const Bytes text(100, 'x');
  struct Case {
    const char* name;
    DWORD want;
  } cases[] = {{"a.vox", QKFILEID_VOX}, {"a.RAW", QKFILEID_RAW}, {"a.rm", QKFILEID_REALMEDIA},
               {"a.rmvb", QKFILEID_REALMEDIA}, {"a.aac", QKFILEID_AAC}, {"a.avc", QKFILEID_AVC},
               {"a.bsf", QKFILEID_AVC}, {"a.mxf", QKFILEID_MXF}, {"a.txt", QKFILEID_UNKNOWN},
               {"noext", QKFILEID_UNKNOWN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByFile(c.name, text), c.want);
    EXPECT_EQ(ByFile(c.name, text, QKFILEID_NOEXTENSION), QKFILEID_UNKNOWN);
  }
}

// ---- entry points and sources ------------------------------------------------------------------

TEST_F(FileIdFiles, SourcesAndArguments) {
  Bytes png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  png.resize(70000, 0);
  Write("p.bin", png);

  // The worker: arguments, the record's type, the answer.
  int identified = 7;
  EXPECT_EQ(QkIsQuicklyIdentifiableMediaFileFormat(nullptr, &identified), E_INVALIDARG);
  QKFILEIDINFO info{};
  info.file = INVALID_HANDLE_VALUE;
  EXPECT_EQ(QkIsQuicklyIdentifiableMediaFileFormat(&info, nullptr), E_INVALIDARG);
  info.identifiedType = 5;
  EXPECT_EQ(QkIsQuicklyIdentifiableMediaFileFormat(&info, &identified), E_INVALIDARG);  // no source
  EXPECT_EQ(identified, 0);
  EXPECT_EQ(info.identifiedType, QKFILEID_NONE);
  BYTE empty[1] = {0};
  info.buffer = empty;
  EXPECT_EQ(QkIsQuicklyIdentifiableMediaFileFormat(&info, &identified), E_INVALIDARG);  // size 0
  QKFILEID_IDENTIFIED_TYPE type = QKFILEID_JPEG;
  EXPECT_FALSE(QkIsQuicklyIdentifiableMediaFileFormat(static_cast<void*>(empty), DWORD{0}, DWORD{0}, &type));
  EXPECT_EQ(type, QKFILEID_NONE);
  info.buffer = png.data();
  info.bufferSize = DWORD(png.size());
  EXPECT_EQ(QkIsQuicklyIdentifiableMediaFileFormat(&info, &identified), S_OK);
  EXPECT_EQ(identified, 1);
  EXPECT_EQ(info.identifiedType, QKFILEID_PNG);
  Bytes zeros(100, 0);
  info.buffer = zeros.data();
  info.bufferSize = 100;
  EXPECT_EQ(QkIsQuicklyIdentifiableMediaFileFormat(&info, &identified), S_OK);
  EXPECT_EQ(identified, 0);
  EXPECT_EQ(info.identifiedType, QKFILEID_UNKNOWN);

  // A path that does not open: the system's error as a result code, type 0.
  info = {};
  info.file = INVALID_HANDLE_VALUE;
  const std::u16string missing = Path("missing.png");
  info.path = FidW(missing);
  EXPECT_EQ(QkIsQuicklyIdentifiableMediaFileFormat(&info, &identified), QK_E_NOTFOUND);
  EXPECT_EQ(info.identifiedType, QKFILEID_NONE);
  type = QKFILEID_JPEG;
  EXPECT_FALSE(QkIsQuicklyIdentifiableMediaFileFormat(FidW(missing), 0, &type));
  EXPECT_EQ(type, QKFILEID_NONE);

  // A handle: read from its start, left after the bytes read; with a path only for the extension.
  HANDLE h = Open("p.bin", GENERIC_READ);
  Seek(h, 1234);
  type = QKFILEID_NONE;
  EXPECT_TRUE(QkIsQuicklyIdentifiableMediaFileFormat(h, 0, &type));
  EXPECT_EQ(type, QKFILEID_PNG);
  EXPECT_EQ(Pos(h), 65536);
  const std::u16string vox = Path("other.vox");
  EXPECT_TRUE(QkIsQuicklyIdentifiableMediaFileFormat(h, FidW(vox), QKFILEID_CATEGORY_AUDIO, &type));
  EXPECT_EQ(type, QKFILEID_VOX);
  EXPECT_TRUE(QkIsQuicklyIdentifiableMediaFileFormat(h, 0, nullptr));
  Close(h);
  EXPECT_FALSE(QkIsQuicklyIdentifiableMediaFileFormat(INVALID_HANDLE_VALUE, 0, &type));
  EXPECT_EQ(type, QKFILEID_NONE);

  // A stream: the first 64 KiB whatever its position, which it gets back.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, png.size());
  std::memcpy(GlobalLock(block), png.data(), png.size());
  GlobalUnlock(block);
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
  LARGE_INTEGER to{};
  to.QuadPart = 777;
  stream->Seek(to, STREAM_SEEK_SET, nullptr);
  EXPECT_TRUE(QkIsQuicklyIdentifiableMediaFileFormat(stream, 0, &type));
  EXPECT_EQ(type, QKFILEID_PNG);
  ULARGE_INTEGER now{};
  stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &now);
  EXPECT_EQ(now.QuadPart, 777u);
  stream->Release();
}

TEST_F(FileIdFiles, FindAtom) {
  Bytes file = Ftyp("isom", {"isom"});            // 20 bytes
  file = file + Box("free", Bytes(4, 0));         // 12 at 20
  Bytes wide;                                     // 64-bit size at 32
  PutBe32(wide, 1);
  PutText(wide, "mdat");
  PutBe32(wide, 0);
  PutBe32(wide, 40);
  file = file + wide + Bytes(24, 0);
  file = file + Box("moov", Bytes(16, 0));        // 24 at 72
  Bytes open;                                     // size 0 at 96: to the end of the file
  PutBe32(open, 0);
  PutText(open, "udta");
  file = file + open + Bytes(30, 0);
  HANDLE h = Make("a.mp4", file);
  ULONGLONG at = 9, size = 9;
  const ULONGLONG all = file.size();
  EXPECT_TRUE(QkFindAtom(h, QkRiffId("moov"), 0, all, &at, &size));
  EXPECT_EQ(at, 72u);
  EXPECT_EQ(size, 24u);
  EXPECT_TRUE(QkFindAtom(h, QkRiffId("mdat"), 0, all, &at, &size));
  EXPECT_EQ(at, 32u);
  EXPECT_EQ(size, 40u);
  EXPECT_TRUE(QkFindAtom(h, QkRiffId("udta"), 20, all - 20, &at, &size));
  EXPECT_EQ(at, 96u);
  EXPECT_EQ(size, 38u);
  EXPECT_FALSE(QkFindAtom(h, QkRiffId("trak"), 0, all, &at, &size));
  EXPECT_EQ(at + size, 0u);
  // The walk stays inside the length: the "mdat" atom before "moov" ends at 72.
  EXPECT_FALSE(QkFindAtom(h, QkRiffId("moov"), 0, 72, &at, &size));
  EXPECT_TRUE(QkFindAtom(h, QkRiffId("moov"), 0, 73, &at, &size));
  EXPECT_FALSE(QkFindAtom(h, QkRiffId("moov"), 0, 0, &at, &size));
  // A first atom whose type is not text.
  Bytes binary = Box("\x01xyz", Bytes(8, 0)) + Box("moov", Bytes(8, 0));
  HANDLE b = Make("b.mp4", binary);
  EXPECT_FALSE(QkFindAtom(b, QkRiffId("moov"), 0, binary.size(), &at, &size));
  // Atoms smaller than their header, and reads past the end, end the walk.
  Bytes tiny = Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'} + Box("moov", Bytes(8, 0));
  HANDLE t = Make("t.mp4", tiny);
  EXPECT_FALSE(QkFindAtom(t, QkRiffId("moov"), 0, tiny.size(), &at, &size));
  EXPECT_FALSE(QkFindAtom(t, QkRiffId("moov"), 100, 1000, &at, &size));
  EXPECT_FALSE(QkFindAtom(INVALID_HANDLE_VALUE, QkRiffId("moov"), 0, 100, nullptr, nullptr));
}

}  // namespace

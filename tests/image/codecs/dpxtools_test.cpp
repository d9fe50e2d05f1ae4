// DPX files against ImageMagick and ffmpeg: their files in both byte orders and every depth read
// by us as the tool that wrote them reads them; packed files, which neither writes, as both read
// them; our files read back by both without a warning; headers as identify shows them.
#include <array>
#include <map>
#include <sstream>

#include "codec_support.h"
#include "image/codecs/qkdpxcodec.h"

namespace qkcodec_test {
namespace {

using qk::still::NewDpxDecoder;
using qk::still::NewDpxEncoder;

// An odd width: rows of 8-bit, 12-bit and 16-bit pixels that end inside a 32-bit word.
constexpr UINT kW = 33, kH = 17;
constexpr size_t kPixels = size_t(kW) * kH;

bool ToolsPresent() { return HaveTool("convert") && HaveTool("identify") && HaveTool("ffmpeg"); }

Bytes Tool(const std::string& cmd) {
  bool ok = false;
  Bytes out = RunTool(cmd + " 2>/dev/null", &ok);
  EXPECT_TRUE(ok) << cmd;
  return out;
}

// What a tool prints on its error output (warnings included) for a command.
std::string ToolMessages(const std::string& cmd) {
  bool ok = false;
  const Bytes out = RunTool(cmd + " 2>&1 >/dev/null", &ok);
  return std::string(out.begin(), out.end());
}

// ImageMagick's reading of DPX files (one run for all): 16-bit R, G, B per pixel, the codes as
// stored (the colourspace relabelled so that no transfer conversion runs).
std::vector<std::vector<uint16_t>> MagickRgb16(const std::vector<std::string>& paths, const TempDir& dir) {
  std::string cmd = "convert";
  for (const std::string& path : paths) cmd += " '" + path + "'";
  Tool(cmd + " -set colorspace sRGB -endian MSB -depth 16 +adjoin 'rgb:" + (dir / "magick%d.rgb") + "'");
  std::vector<std::vector<uint16_t>> out;
  for (size_t k = 0; k < paths.size(); ++k) {
    const Bytes raw = ReadFileBytes(dir / ("magick" + std::to_string(k) + ".rgb"));
    std::vector<uint16_t> v(raw.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(raw[2 * i] << 8 | raw[2 * i + 1]);
    out.push_back(std::move(v));
  }
  return out;
}

// The codes R, G, B per pixel of ffmpeg's raw output in its own decoded format for `bits` bits a
// component: bytes, 16-bit words, or planes G, B, R of 16-bit words.
std::vector<uint32_t> FfmpegCodesOf(const Bytes& raw, int bits) {
  std::vector<uint32_t> v(kPixels * 3);
  if (raw.size() != kPixels * 3 * (bits == 8 ? 1 : 2)) {
    ADD_FAILURE() << raw.size() << " bytes from ffmpeg";
    return v;
  }
  auto word = [&](size_t i) { return uint32_t(raw[2 * i] | raw[2 * i + 1] << 8); };
  for (size_t p = 0; p < kPixels; ++p)
    for (size_t c = 0; c < 3; ++c) {
      if (bits == 8)
        v[3 * p + c] = raw[3 * p + c];
      else if (bits == 16)
        v[3 * p + c] = word(3 * p + c);
      else
        v[3 * p + c] = word((c == 0 ? 2 : c == 1 ? 0 : 1) * kPixels + p);
    }
  return v;
}

// ffmpeg's reading of DPX files (one run for all), each of `bits` bits a component.
std::vector<std::vector<uint32_t>> FfmpegCodes(const std::vector<std::pair<std::string, int>>& files,
                                                const TempDir& dir) {
  auto format = [](int bits) {
    return bits == 8 ? "rgb24" : bits == 16 ? "rgb48le" : bits == 10 ? "gbrp10le" : "gbrp12le";
  };
  std::string inputs, outputs;
  for (size_t k = 0; k < files.size(); ++k) {
    inputs += " -i '" + files[k].first + "'";
    outputs += " -map " + std::to_string(k) + ":v -f rawvideo -pix_fmt " + format(files[k].second) + " '" +
               (dir / ("ffmpeg" + std::to_string(k) + ".raw")) + "'";
  }
  Tool("ffmpeg -v error -y" + inputs + outputs);
  std::vector<std::vector<uint32_t>> out;
  for (size_t k = 0; k < files.size(); ++k)
    out.push_back(FfmpegCodesOf(ReadFileBytes(dir / ("ffmpeg" + std::to_string(k) + ".raw")), files[k].second));
  return out;
}

struct Frame {
  HRESULT hr = E_FAIL;
  GUID format{};
  UINT width = 0, height = 0;
  Bytes pixels;
  // Component c (R, G, B) of pixel p on the scale of a `bits`-bit code.
  double Code(size_t p, int c, int bits) const {
    if (format == GUID_WICPixelFormat32bppBGRA) return pixels[4 * p + 2 - size_t(c)] * ((1 << bits) - 1) / 255.0;
    float f;
    std::memcpy(&f, &pixels[16 * p + 4 * size_t(c)], 4);
    return f * ((1 << bits) - 1);
  }
};

// Our colour-managed decoding of a file.
Frame DecodeFile(const Bytes& file) {
  Frame out;
  IStream* s = StreamOf(file);
  IWICBitmapDecoder* d = NewDpxDecoder();
  d->AddRef();
  d->Initialize(s, WICDecodeMetadataCacheOnDemand);
  IWICBitmapFrameDecode* f = nullptr;
  d->GetFrame(0, &f);
  IColorManagement* cm = nullptr;
  QkQueryInterface(f, &cm);
  cm->SetColorManagement(TRUE);
  cm->Release();
  out.hr = f->GetSize(&out.width, &out.height);
  f->GetPixelFormat(&out.format);
  const UINT bpp = out.format == GUID_WICPixelFormat32bppBGRA ? 4 : 16;
  out.pixels.resize(size_t(out.width) * out.height * bpp);
  if (SUCCEEDED(out.hr)) out.hr = f->CopyPixels(nullptr, out.width * bpp, UINT(out.pixels.size()), out.pixels.data());
  f->Release();
  d->Release();
  s->Release();
  return out;
}

std::map<std::string, std::string> IdentifyDpx(const std::string& path) {
  const Bytes text = Tool("identify -verbose '" + path + "'");
  std::map<std::string, std::string> props;
  std::istringstream in(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(in, line);) {
    const size_t key = line.find("dpx:");
    const size_t colon = line.find(": ", key);
    if (key != std::string::npos && colon != std::string::npos)
      props[line.substr(key + 4, colon - key - 4)] = line.substr(colon + 2);
  }
  return props;
}

// Every DPX layout the two tools write, at an odd width: ImageMagick's (big-endian; 10 and 12 bits
// filled by method A; 12-bit and 16-bit rows without padding) as ImageMagick reads them, ffmpeg's
// (both byte orders; 10 and 12 bits by method A; every row padded to a 32-bit word) as ffmpeg
// reads them. Neither tool reads every file of the other alike: ImageMagick shifts ffmpeg's padded
// 12-bit and 16-bit rows.
TEST(DpxTools, FilesOfBothToolsDecodeAsTheirWriterReadsThem) {
  if (!ToolsPresent()) GTEST_SKIP() << "ImageMagick or ffmpeg missing";
  TempDir dir;
  // A 16-bit picture spread over the whole code range.
  Bytes src;
  for (size_t i = 0; i < kPixels * 3; ++i) {
    const uint32_t v = uint32_t((uint64_t(i) * 2654435761u) >> 8) & 0xFFFF;
    src.push_back(uint8_t(v >> 8));
    src.push_back(uint8_t(v));
  }
  src[0] = src[1] = 0xFF;
  src[2] = src[3] = 0;
  WriteFileBytes(dir / "src.rgb48", src);
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);

  std::string magick = "convert -endian MSB -size " + size + " -depth 16 rgb:" + (dir / "src.rgb48");
  std::vector<std::string> magickFiles;
  for (int bits : {8, 10, 12, 16}) {
    magickFiles.push_back(dir / ("im" + std::to_string(bits) + ".dpx"));
    magick += " \\( +clone -depth " + std::to_string(bits) + " -write '" + magickFiles.back() + "' +delete \\)";
  }
  Tool(magick + " null:");
  std::string ffmpeg = "ffmpeg -v error -y -f rawvideo -pix_fmt rgb48be -s " + size + " -i " + (dir / "src.rgb48");
  std::vector<std::pair<std::string, int>> ffmpegFiles;
  const std::pair<const char*, int> ffmpegFormats[] = {{"rgb24", 8},     {"rgb48be", 16},  {"rgb48le", 16},
                                                       {"gbrp10be", 10}, {"gbrp10le", 10}, {"gbrp12be", 12},
                                                       {"gbrp12le", 12}};
  for (auto [fmt, bits] : ffmpegFormats) {
    ffmpegFiles.push_back({dir / (std::string("ff_") + fmt + ".dpx"), bits});
    ffmpeg += std::string(" -pix_fmt ") + fmt + " '" + ffmpegFiles.back().first + "'";
  }
  Tool(ffmpeg);

  const std::vector<std::vector<uint16_t>> magickRef = MagickRgb16(magickFiles, dir);
  const std::vector<std::vector<uint32_t>> ffmpegRef = FfmpegCodes(ffmpegFiles, dir);
  auto decode = [](const std::string& path, const char* magic, int bits) {
    Bytes file = ReadFileBytes(path);
    EXPECT_EQ(std::memcmp(file.data(), magic, 4), 0);
    // ImageMagick marks its 8-bit and 16-bit files user-defined, a transfer this codec doesn't
    // read; ours reads a copy marked linear.
    if (file[780 + 21] == 0 && (bits == 8 || bits == 16)) file[780 + 21] = 2;
    const Frame ours = DecodeFile(file);
    EXPECT_EQ(ours.hr, S_OK);
    EXPECT_EQ(ours.width, kW);
    EXPECT_EQ(ours.height, kH);
    return ours;
  };
  for (size_t k = 0; k < magickFiles.size(); ++k) {
    SCOPED_TRACE(magickFiles[k]);
    const Frame ours = decode(magickFiles[k], "SDPX", std::array{8, 10, 12, 16}[k]);
    ASSERT_EQ(magickRef[k].size(), kPixels * 3);
    for (size_t i = 0; i < kPixels * 3; ++i)
      ASSERT_NEAR(ours.Code(i / 3, int(i % 3), 16), magickRef[k][i], 0.51) << "pixel " << i / 3;
  }
  for (size_t k = 0; k < ffmpegFiles.size(); ++k) {
    const auto& [path, bits] = ffmpegFiles[k];
    SCOPED_TRACE(path);
    const bool little = path.find("le.dpx") != std::string::npos || bits == 8;
    const Frame ours = decode(path, little ? "XPDS" : "SDPX", bits);
    for (size_t i = 0; i < kPixels * 3; ++i)
      ASSERT_NEAR(ours.Code(i / 3, int(i % 3), bits), ffmpegRef[k][i], 0.01) << "pixel " << i / 3;
  }
}

// Packed 10-bit and 12-bit files (packing 0), which neither tool writes, in both byte orders and at
// an odd width: each decodes as ImageMagick and (12 bits; ffmpeg refuses packed 10-bit files) ffmpeg
// read it, 32-bit words in the file's byte order filled from their low bits, every row a whole
// number of words.
TEST(DpxTools, PackedFilesDecodeAsBothToolsReadThem) {
  if (!ToolsPresent()) GTEST_SKIP() << "ImageMagick or ffmpeg missing";
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, int>> twelve;
  std::vector<std::vector<uint32_t>> codes;
  std::vector<Frame> ours;
  for (const int bits : {10, 12})
    for (const bool big : {true, false}) {
      DpxFile f(big, kW, kH, uint8_t(bits), 0);
      std::vector<uint32_t> all;
      for (UINT y = 0; y < kH; ++y) {
        std::vector<uint32_t> row;
        for (UINT i = 0; i < kW * 3; ++i) row.push_back(((y * kW * 3 + i) * 2654435761u >> 7) & ((1u << bits) - 1));
        f.Raw(PackWords(row, bits, big));
        all.insert(all.end(), row.begin(), row.end());
      }
      paths.push_back(dir / ("packed" + std::to_string(bits) + (big ? "be" : "le") + ".dpx"));
      WriteFileBytes(paths.back(), f.b);
      if (bits == 12) twelve.push_back({paths.back(), 12});
      codes.push_back(std::move(all));
      ours.push_back(DecodeFile(f.b));
    }
  const std::vector<std::vector<uint16_t>> magick = MagickRgb16(paths, dir);
  const std::vector<std::vector<uint32_t>> ffmpeg = FfmpegCodes(twelve, dir);
  for (size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE(paths[k]);
    const int bits = k < 2 ? 10 : 12;
    ASSERT_EQ(ours[k].hr, S_OK);
    ASSERT_EQ(magick[k].size(), codes[k].size());
    for (size_t i = 0; i < codes[k].size(); ++i) {
      ASSERT_EQ(std::lround(magick[k][i] * ((1 << bits) - 1) / 65535.0), codes[k][i]) << "ImageMagick, pixel " << i / 3;
      if (bits == 12) { ASSERT_EQ(ffmpeg[k - 2][i], codes[k][i]) << "ffmpeg, pixel " << i / 3; }
      ASSERT_NEAR(ours[k].Code(i / 3, int(i % 3), bits), codes[k][i], 0.01) << "pixel " << i / 3;
    }
  }
}

// Our 8-bit and 10-bit files, at an odd width: both tools open them without a word of warning and
// read every code as written; the header's file size is the file's.
TEST(DpxTools, OurFilesReadBackInImageMagickAndFfmpeg) {
  if (!ToolsPresent()) GTEST_SKIP() << "ImageMagick or ffmpeg missing";
  ComScope com;
  TempDir dir;
  auto encode = [&](MemorySource& src, const GUID& format, const std::string& path) {
    IStream* s = StreamOf();
    IWICBitmapEncoder* e = NewDpxEncoder();
    e->AddRef();
    EXPECT_EQ(e->Initialize(s, WICBitmapEncoderNoCache), S_OK);
    IWICBitmapFrameEncode* frame = nullptr;
    EXPECT_EQ(e->CreateNewFrame(&frame, nullptr), S_OK);
    frame->SetSize(kW, kH);
    WICPixelFormatGUID f = format;
    frame->SetPixelFormat(&f);
    IColorManagement* cm = nullptr;
    QkQueryInterface(frame, &cm);
    cm->SetColorManagement(TRUE);
    cm->Release();
    EXPECT_EQ(frame->WriteSource(&src, nullptr), S_OK);
    frame->Release();
    e->Release();
    const Bytes file = StreamBytes(s);
    s->Release();
    ASSERT_GT(file.size(), 20u);
    EXPECT_EQ(uint32_t(file[16] << 24 | file[17] << 16 | file[18] << 8 | file[19]), file.size());
    WriteFileBytes(path, file);
  };

  // 8-bit: the RGB bytes exactly.
  MemorySource bgra(kW, kH, 4, GUID_WICPixelFormat32bppBGRA);
  std::vector<uint32_t> rgb;
  for (size_t p = 0; p < kPixels; ++p) {
    uint8_t* px = &bgra.pixels()[4 * p];
    for (int c = 0; c < 4; ++c) px[c] = uint8_t((p * 53 + c * 101) ^ (p << 3));
    rgb.insert(rgb.end(), {px[2], px[1], px[0]});
  }
  const std::string p8 = dir / "ours8.dpx";
  encode(bgra, GUID_WICPixelFormat32bppBGRA, p8);

  // 10-bit: every code as written.
  MemorySource flt(kW, kH, 16, GUID_WICPixelFormat128bppRGBAFloat);
  std::vector<uint32_t> codes;
  for (size_t p = 0; p < kPixels; ++p) {
    float px[4];
    for (int c = 0; c < 3; ++c) {
      const uint16_t code = uint16_t((p * 97 + c * 389) % 1024);
      codes.push_back(code);
      px[c] = float(code) / 1023.0f;
    }
    px[3] = 1.0f;
    std::memcpy(&flt.pixels()[16 * p], px, 16);
  }
  const std::string p10 = dir / "ours10.dpx";
  encode(flt, GUID_WICPixelFormat128bppRGBAFloat, p10);

  EXPECT_EQ(ToolMessages("convert '" + p8 + "' '" + p10 + "' null:"), "");
  EXPECT_EQ(ToolMessages("ffmpeg -v warning -i '" + p8 + "' -i '" + p10 + "' -map 0:v -f null - -map 1:v -f null -"), "");
  const std::vector<std::vector<uint16_t>> magick = MagickRgb16({p8, p10}, dir);
  const std::vector<std::vector<uint32_t>> ffmpeg = FfmpegCodes({{p8, 8}, {p10, 10}}, dir);
  ASSERT_EQ(magick[0].size(), rgb.size());
  ASSERT_EQ(magick[1].size(), codes.size());
  for (size_t i = 0; i < rgb.size(); ++i) ASSERT_EQ(magick[0][i], rgb[i] * 257) << i;
  for (size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(std::lround(magick[1][i] * 1023.0 / 65535.0), codes[i]) << i;
  EXPECT_EQ(ffmpeg[0], rgb);
  EXPECT_EQ(ffmpeg[1], codes);

  const auto props = IdentifyDpx(p10);
  EXPECT_EQ(props.at("file.version"), "V2.0");
  EXPECT_EQ(props.at("file.ditto.key"), "1");
  EXPECT_EQ(props.at("image.orientation"), "0");
  EXPECT_EQ(props.at("image.element[0].transfer-characteristic"), "Linear");
}

TEST(DpxTools, HeadersMatchIdentify) {
  if (!ToolsPresent()) GTEST_SKIP() << "ImageMagick or ffmpeg missing";
  TempDir dir;
  const std::string im = dir / "im.dpx", ff = dir / "ff.dpx";
  Tool("convert -size 8x3 xc:red -set dpx:file.project Proj -set dpx:file.copyright Someone"
       " -set dpx:film.frame_position 12 -set dpx:film.frame_rate 24 -set dpx:television.frame_rate 25"
       " -set dpx:orientation.x_offset 7 -set dpx:orientation.aspect_ratio 4x3 -depth 10 '" + im + "'");
  Tool("ffmpeg -v error -f lavfi -i color=red:s=6x4 -frames:v 1 -pix_fmt gbrp10le '" + ff + "'");
  for (const std::string& path : {im, ff}) {
    SCOPED_TRACE(path);
    const auto props = IdentifyDpx(path);
    IStream* s = StreamOf(ReadFileBytes(path));
    qk::still::DPXHeader h{};
    uint32_t count = 0;
    ASSERT_EQ(qk::still::DPXReadHeader(&h, s, &count), S_OK);
    s->Release();
    EXPECT_EQ(count, h.file.industrySize ? 2048u : 1664u);
    auto text = [](const char* field, size_t n) { return std::string(field, strnlen(field, n)); };
    EXPECT_EQ(text(h.file.creator, 100), props.at("file.creator"));
    EXPECT_EQ(text(h.file.version, 8), props.at("file.version"));
    EXPECT_EQ(std::to_string(h.file.dittoKey), props.at("file.ditto.key"));
    EXPECT_EQ(std::to_string(h.image.orientation), props.at("image.orientation"));
    EXPECT_EQ(std::to_string(h.orientation.xOffset), props.at("orientation.x_offset"));
    EXPECT_EQ(std::to_string(h.orientation.aspectRatio[0]) + "x" + std::to_string(h.orientation.aspectRatio[1]),
              props.at("orientation.aspect_ratio"));
    const Bytes sizeText = Tool("identify -format '%w %h' '" + path + "'");
    const std::string size(sizeText.begin(), sizeText.end());
    EXPECT_EQ(std::to_string(h.image.pixelsPerLine) + " " + std::to_string(h.image.linesPerElement), size);
    if (path == im) {
      EXPECT_EQ(text(h.file.project, 200), props.at("file.project"));
      EXPECT_EQ(text(h.file.copyright, 200), props.at("file.copyright"));
      EXPECT_EQ(std::to_string(h.film.framePosition), props.at("film.frame_position"));
      EXPECT_EQ(h.film.frameRate, std::stof(props.at("film.frame_rate")));
      EXPECT_EQ(h.television.frameRate, std::stof(props.at("television.frame_rate")));
      EXPECT_EQ(text(h.file.creationTime, 24), props.at("file.timestamp"));
    }
  }
}

}  // namespace
}  // namespace qkcodec_test

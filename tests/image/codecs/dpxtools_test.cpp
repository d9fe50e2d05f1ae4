// DPX files against ImageMagick and ffmpeg: their files in both byte orders and every depth read
// by us as ImageMagick reads them; our files read back by both; headers as identify shows them.
#include <map>
#include <sstream>

#include "codec_support.h"
#include "image/codecs/qkdpxcodec.h"

namespace qkcodec_test {
namespace {

using qk::still::NewDpxDecoder;
using qk::still::NewDpxEncoder;

constexpr UINT kW = 12, kH = 5;  // 8-bit rows a whole number of 32-bit words, as both tools write them

bool ToolsPresent() { return HaveTool("convert") && HaveTool("identify") && HaveTool("ffmpeg"); }

Bytes Tool(const std::string& cmd) {
  bool ok = false;
  Bytes out = RunTool(cmd + " 2>/dev/null", &ok);
  EXPECT_TRUE(ok) << cmd;
  return out;
}

// ImageMagick's reading of a DPX file: 16-bit R, G, B per pixel, most significant byte first, the
// codes as stored (the colourspace relabelled so that no transfer conversion runs).
std::vector<uint16_t> MagickRgb16(const std::string& path) {
  const Bytes raw = Tool("convert '" + path + "' -set colorspace sRGB -endian MSB -depth 16 rgb:-");
  std::vector<uint16_t> v(raw.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(raw[2 * i] << 8 | raw[2 * i + 1]);
  return v;
}

struct Frame {
  HRESULT hr = E_FAIL;
  GUID format{};
  UINT width = 0, height = 0;
  Bytes pixels;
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

TEST(DpxTools, FilesOfBothToolsDecodeAsImageMagickReadsThem) {
  if (!ToolsPresent()) GTEST_SKIP() << "ImageMagick or ffmpeg missing";
  TempDir dir;
  // A 16-bit picture spread over the whole code range.
  Bytes src;
  for (UINT i = 0; i < kW * kH * 3; ++i) {
    const uint32_t v = uint32_t((uint64_t(i) * 2654435761u) >> 8) & 0xFFFF;
    src.push_back(uint8_t(v >> 8));
    src.push_back(uint8_t(v));
  }
  src[0] = src[1] = 0xFF;
  src[2] = src[3] = 0;
  WriteFileBytes(dir / "src.rgb48", src);
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);

  struct Made {
    std::string name, cmd;
    int bits;
    bool little;
  };
  std::vector<Made> files;
  for (int bits : {8, 10, 12, 16})
    files.push_back({"im" + std::to_string(bits), "convert -endian MSB -size " + size + " -depth 16 rgb:" + (dir / "src.rgb48") +
                                                       " -depth " + std::to_string(bits),
                     bits, false});
  const std::pair<const char*, int> ffmpegFormats[] = {{"rgb24", 8},     {"rgb48be", 16},  {"rgb48le", 16},
                                                       {"gbrp10be", 10}, {"gbrp10le", 10}, {"gbrp12be", 12},
                                                       {"gbrp12le", 12}};
  for (auto [fmt, bits] : ffmpegFormats)
    files.push_back({std::string("ff_") + fmt, "ffmpeg -v error -y -f rawvideo -pix_fmt rgb48be -s " + size +
                                                   " -i " + (dir / "src.rgb48") + " -pix_fmt " + fmt,
                     bits, std::string(fmt).find("le") != std::string::npos || bits == 8});

  for (const Made& m : files) {
    SCOPED_TRACE(m.name);
    const std::string path = dir / (m.name + ".dpx");
    Tool(m.cmd + " '" + path + "'");
    Bytes file = ReadFileBytes(path);
    ASSERT_GT(file.size(), 1664u);
    ASSERT_EQ(std::memcmp(file.data(), m.little ? "XPDS" : "SDPX", 4), 0);
    // ImageMagick marks its 8-bit and 16-bit files user-defined, a transfer this codec doesn't
    // read; ours reads a copy marked linear.
    if (file[780 + 21] == 0 && (m.bits == 8 || m.bits == 16)) file[780 + 21] = 2;
    const Frame ours = DecodeFile(file);
    ASSERT_EQ(ours.hr, S_OK);
    ASSERT_EQ(ours.width, kW);
    ASSERT_EQ(ours.height, kH);
    const std::vector<uint16_t> ref = MagickRgb16(path);
    ASSERT_EQ(ref.size(), size_t(kW) * kH * 3);
    for (size_t p = 0; p < size_t(kW) * kH; ++p) {
      for (int c = 0; c < 3; ++c) {
        const uint16_t want = ref[3 * p + c];
        if (m.bits == 8) {
          EXPECT_EQ(ours.pixels[4 * p + 2 - c] * 257, want) << "pixel " << p << " channel " << c;
        } else {
          float f;
          std::memcpy(&f, &ours.pixels[16 * p + 4 * c], 4);
          EXPECT_NEAR(f * 65535.0, want, 0.51) << "pixel " << p << " channel " << c;
        }
      }
    }
  }
}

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
    WriteFileBytes(path, StreamBytes(s));
    s->Release();
  };

  // 8-bit: the RGB bytes exactly.
  MemorySource bgra(kW, kH, 4, GUID_WICPixelFormat32bppBGRA);
  Bytes rgb;
  for (size_t p = 0; p < size_t(kW) * kH; ++p) {
    uint8_t* px = &bgra.pixels()[4 * p];
    for (int c = 0; c < 4; ++c) px[c] = uint8_t((p * 53 + c * 101) ^ (p << 3));
    rgb.insert(rgb.end(), {px[2], px[1], px[0]});
  }
  const std::string p8 = dir / "ours8.dpx";
  encode(bgra, GUID_WICPixelFormat32bppBGRA, p8);
  const std::vector<uint16_t> magick8 = MagickRgb16(p8);
  ASSERT_EQ(magick8.size(), rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) EXPECT_EQ(magick8[i], rgb[i] * 257) << i;
  EXPECT_EQ(Tool("ffmpeg -v error -i '" + p8 + "' -f rawvideo -pix_fmt rgb24 -"), rgb);

  // 10-bit: every code as written.
  MemorySource flt(kW, kH, 16, GUID_WICPixelFormat128bppRGBAFloat);
  std::vector<uint16_t> codes;
  for (size_t p = 0; p < size_t(kW) * kH; ++p) {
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
  const std::vector<uint16_t> magick10 = MagickRgb16(p10);
  ASSERT_EQ(magick10.size(), codes.size());
  for (size_t i = 0; i < codes.size(); ++i)
    EXPECT_EQ(std::lround(magick10[i] * 1023.0 / 65535.0), codes[i]) << i;
  const Bytes planes = Tool("ffmpeg -v error -i '" + p10 + "' -f rawvideo -pix_fmt gbrp10le -");
  ASSERT_EQ(planes.size(), size_t(kW) * kH * 6);
  const size_t plane = size_t(kW) * kH;
  for (size_t p = 0; p < plane; ++p) {
    auto at = [&](size_t planeIndex) { return uint16_t(planes[2 * (planeIndex * plane + p)] | planes[2 * (planeIndex * plane + p) + 1] << 8); };
    EXPECT_EQ(at(2), codes[3 * p]) << p;      // R
    EXPECT_EQ(at(0), codes[3 * p + 1]) << p;  // G
    EXPECT_EQ(at(1), codes[3 * p + 2]) << p;  // B
  }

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

// Helpers of the codec tests: memory streams, DPX files built byte by byte, an in-memory bitmap
// source, and running the outside tools.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/qkwin.h"

namespace qkcodec_test {

using Bytes = std::vector<uint8_t>;

// A stream over a fresh global block, positioned at 0, holding `bytes`.
inline IStream* StreamOf(const Bytes& bytes = {}) {
  IStream* s = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  if (!bytes.empty()) {
    ULONG put = 0;
    EXPECT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &put), S_OK);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
  }
  return s;
}

// Everything the stream holds, from its start to its end (its position is kept).
inline Bytes StreamBytes(IStream* s) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER pos{}, end{};
  s->Seek(zero, STREAM_SEEK_CUR, &pos);
  s->Seek(zero, STREAM_SEEK_END, &end);
  Bytes out(size_t(end.QuadPart));
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  if (!out.empty()) s->Read(out.data(), ULONG(out.size()), &got);
  LARGE_INTEGER back{};
  back.QuadPart = LONGLONG(pos.QuadPart);
  s->Seek(back, STREAM_SEEK_SET, nullptr);
  return out;
}

inline ULONGLONG StreamPos(IStream* s) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER pos{};
  s->Seek(zero, STREAM_SEEK_CUR, &pos);
  return pos.QuadPart;
}

// A DPX file built field by field at the layout's offsets, in either byte order.
struct DpxFile {
  Bytes b;
  bool big;

  DpxFile(bool bigEndian, uint32_t width, uint32_t height, uint8_t bits, uint16_t packing, uint8_t transfer = 2,
          uint8_t descriptor = 50, bool industry = false)
      : b(industry ? 2048 : 1664, 0), big(bigEndian) {
    std::memcpy(b.data(), big ? "SDPX" : "XPDS", 4);
    U32(4, uint32_t(b.size()));  // pixels right behind the header
    std::memcpy(&b[8], "V2.0", 4);
    U32(24, 1664);
    U32(28, industry ? 384 : 0);
    U32(660, 0xFFFFFFFFu);
    U16(770, 1);
    U32(772, width);
    U32(776, height);
    b[780 + 20] = descriptor;
    b[780 + 21] = transfer;
    b[780 + 22] = 4;
    b[780 + 23] = bits;
    U16(780 + 24, packing);
    U32(780 + 28, uint32_t(b.size()));
  }
  void U16(size_t at, uint16_t v) {
    b[at] = uint8_t(big ? v >> 8 : v);
    b[at + 1] = uint8_t(big ? v : v >> 8);
  }
  void U32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
  }
  // Pixel words in the file's byte order.
  void Word32(uint32_t v) {
    const size_t at = b.size();
    b.resize(at + 4);
    U32(at, v);
  }
  void Word16(uint16_t v) {
    const size_t at = b.size();
    b.resize(at + 2);
    U16(at, v);
  }
  void Raw(const Bytes& bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); }
};

// Codes packed most significant bit first into one bit stream, zero bits to the next byte.
inline Bytes PackBits(const std::vector<uint32_t>& codes, int bits) {
  Bytes out;
  uint64_t acc = 0;
  int n = 0;
  for (uint32_t c : codes) {
    acc = (acc << bits) | (c & ((1u << bits) - 1));
    n += bits;
    while (n >= 8) {
      out.push_back(uint8_t(acc >> (n - 8)));
      n -= 8;
    }
  }
  if (n) out.push_back(uint8_t(acc << (8 - n)));
  return out;
}

// A row of codes as DPX packs them (packing 0): each code in the next `bits` bits of a 32-bit word
// from its least significant end, running on into the next word, the row ending on a whole word;
// the words in the file's byte order.
inline Bytes PackWords(const std::vector<uint32_t>& codes, int bits, bool bigEndian) {
  Bytes out;
  uint64_t acc = 0;
  int n = 0;
  auto word = [&](uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (bigEndian ? 24 - 8 * i : 8 * i)));
  };
  for (uint32_t c : codes) {
    acc |= uint64_t(c & ((1u << bits) - 1)) << n;
    n += bits;
    if (n >= 32) {
      word(uint32_t(acc));
      acc >>= 32;
      n -= 32;
    }
  }
  if (n) word(uint32_t(acc));
  return out;
}

// A bitmap source over rows held in memory; `failRow` >= 0 makes CopyPixels of that row fail.
class MemorySource final : public IWICBitmapSource {
 public:
  MemorySource(UINT width, UINT height, UINT bytesPerPixel, const GUID& format)
      : width_(width), height_(height), bpp_(bytesPerPixel), format_(format), pixels_(size_t(width) * height * bytesPerPixel) {}
  Bytes& pixels() { return pixels_; }
  int failRow = -1;
  std::vector<WICRect> requests;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IWICBitmapSource) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE GetSize(UINT* w, UINT* h) override {
    *w = width_;
    *h = height_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* f) override {
    *f = format_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override {
    *x = *y = 96.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* r, UINT stride, UINT size, BYTE* buf) override {
    requests.push_back(*r);
    if (r->Y == failRow) return E_ACCESSDENIED;
    if (r->X < 0 || r->Y < 0 || UINT(r->X + r->Width) > width_ || UINT(r->Y + r->Height) > height_) return E_INVALIDARG;
    const size_t row = size_t(r->Width) * bpp_;
    if (stride < row || size < row * r->Height) return E_INVALIDARG;
    for (INT i = 0; i < r->Height; ++i)
      std::memcpy(buf + size_t(i) * stride, &pixels_[(size_t(r->Y + i) * width_ + r->X) * bpp_], row);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  UINT width_, height_, bpp_;
  GUID format_;
  Bytes pixels_;
};

// ---- outside tools --------------------------------------------------------------------------------

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its standard output, or an empty optional-like flag through `ok`.
inline Bytes RunTool(const std::string& cmd, bool* ok) {
  Bytes out;
  FILE* p = popen(cmd.c_str(), "r");
  *ok = false;
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  *ok = pclose(p) == 0;
  return out;
}

inline Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A private folder, removed again at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qkcodecXXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// COM on the calling thread for the length of a test (the encoders ask for the imaging factory).
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

}  // namespace qkcodec_test

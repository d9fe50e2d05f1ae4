// The host's video effect functions: a filter, a generator and a transition run over the program's
// bitmaps (checked against ImageMagick's negate and blend), converted outputs written back, render
// quality and frame information, cache lists, and keyframe states snapped to the frame grid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dxt_fixture.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "shared/qktrans/qkvideoapi.h"
#include "shared/qktrans/qkvideokey.h"

namespace {

using dxttest::Dib;
using dxttest::MakeDib;

// The mode picks the pixel work in Execute and also what QueryInterface admits to: Generator hides
// IDXEffect and offers IDXSurface and IQkVideoGeneratorTime instead, which is how the host is led
// down its generator path.
enum class FxMode { Invert, Fade, Generator };

// A stand-in effect: inverts its input (filter), mixes A and B by the progress (transition), or
// fills its output with one colour (generator). It notes what the host did.
class PixelFx final : public IDXTransform, public IDXEffect, public IQkVideoEffectInfo, public IQkVideoGeneratorTime {
 public:
  explicit PixelFx(FxMode mode) : mode_(mode) {}
  // Starts at 1 for the test's own reference. A live cache record adds one, so the count reads 2
  // between calls and 1 once the record has been torn down.
  ULONG refs = 1;
  std::vector<IDXSurface*> inputs, outputs;
  int setups = 0, executes = 0;
  // These tell whether the last Execute got non-null pointers. The copies in bounds and placement
  // are left as they were when a pointer is null, so check the flag before trusting them.
  bool boundsGiven = false, placementGiven = false;
  DXBNDS bounds{};
  DXVEC placement{};
  // -1 lies outside the progress range the tests pass, so a value still at -1 proves that
  // put_Progress was not called. The quality and generator fields start at -1 for the same reason.
  float progress = -1;
  double quality = -1;
  // What GetMiscFlags reports. Both bits are set so that the filter test can see the host take the
  // blend bit away: the value arriving in miscSet is the dither bit alone.
  DWORD misc = DXTMF_BLEND_WITH_OUTPUT | DXTMF_DITHER_OUTPUT;
  DWORD miscSet = 0xFFFFFFFF;
  bool floatSurfaces = false;
  tQKVIDEOSURFACEINFO outInfo{};
  double genProgress = -1, genContext = -1;
  LONGLONG genTime = -1;
  // A failure code placed here is returned by Execute after it has noted its arguments but before
  // it locks a surface, so nothing is drawn and no pointer is left to release.
  HRESULT executeResult = S_OK;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // The class inherits IUnknown through several bases, so one of them, IDXTransform, has to
    // stand for the object's identity. The generator's answer to IDXSurface is that same pointer,
    // because the class has no such base; it serves to show that the interface is supported, not
    // for calling surface methods.
    if (riid == IID_IUnknown || riid == IID_IDXTransform || riid == IID_IDXBaseObject)
      *ppv = static_cast<IDXTransform*>(this);
    else if (riid == IID_IDXEffect && mode_ != FxMode::Generator)
      *ppv = static_cast<IDXEffect*>(this);
    else if (riid == IID_IQkVideoEffectInfo)
      *ppv = static_cast<IQkVideoEffectInfo*>(this);
    else if ((riid == IID_IDXSurface || riid == IID_IQkVideoGeneratorTime) && mode_ == FxMode::Generator)
      *ppv = riid == IID_IDXSurface ? static_cast<void*>(static_cast<IDXTransform*>(this))
                                    : static_cast<IQkVideoGeneratorTime*>(this);
    if (!*ppv) return E_NOINTERFACE;
    ++refs;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack

  HRESULT STDMETHODCALLTYPE GetGenerationId(ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IncrementGenerationId(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectSize(ULONG*) override { return E_NOTIMPL; }
  // Each call replaces the surfaces of the previous one, so the sizes of inputs and outputs
  // describe the latest frame only, while setups keeps counting. The references taken here last
  // until the next Setup or the destructor.
  HRESULT STDMETHODCALLTYPE Setup(IUnknown* const* in, ULONG nIn, IUnknown* const* out, ULONG nOut, DWORD) override {
    ++setups;
    Drop();
    for (ULONG i = 0; i < nIn; ++i) inputs.push_back(Surface(in[i]));
    for (ULONG i = 0; i < nOut; ++i) outputs.push_back(Surface(out[i]));
    if (!outputs.empty()) {
      GUID format{};
      outputs[0]->GetPixelFormat(&format, nullptr);
      // Taken from the first output only. It shows whether the host handed over a float surface or
      // an 8-bit one, which depends on the output bitmap's type and on the record's flags.
      floatSurfaces = format == QKPF_ARGBFLOAT;
      IQkVideoSurfaceExtension* ext = nullptr;
      // The extension is asked for rather than assumed. Without it outInfo keeps its earlier
      // contents; with it the frame data is copied out and the extra reference is returned at
      // once.
      if (outputs[0]->QueryInterface(IID_IQkVideoSurfaceExtension, reinterpret_cast<void**>(&ext)) == S_OK) {
        ext->GetSurfaceInfo(&outInfo, sizeof outInfo);
        ext->Release();
      }
    }
    return S_OK;
  }
  // Bounds and placement are recorded but do not limit the drawing: the loop covers the first
  // output's full extent. The converted-output test relies on this, since pixels outside the
  // requested rectangle then show whether the host wrote back a copy or let the effect draw in
  // place.
  HRESULT STDMETHODCALLTYPE Execute(const GUID*, const DXBNDS* b, const DXVEC* p) override {
    ++executes;
    boundsGiven = b != nullptr;
    placementGiven = p != nullptr;
    if (b) bounds = *b;
    if (p) placement = *p;
    if (FAILED(executeResult)) return executeResult;
    DXBNDS ob{};
    outputs[0]->GetBounds(&ob);
    // Extents are Max minus Min, index 0 for x and 1 for y. The inputs are read with this same
    // width and height, so they must be at least as large as the output.
    const ULONG w = ULONG(ob.u.D[0].Max - ob.u.D[0].Min), h = ULONG(ob.u.D[1].Max - ob.u.D[1].Min);
    IDXARGBReadWritePtr* dst = nullptr;
    outputs[0]->LockSurface(nullptr, 0, DXLOCKF_READWRITE, IID_IDXARGBReadWritePtr, reinterpret_cast<void**>(&dst),
                            nullptr);
    std::vector<IDXARGBReadPtr*> src;
    // Without an input the filter works in place.
    for (IDXSurface* s : inputs.empty() ? outputs : inputs) {
      IDXARGBReadPtr* r = nullptr;
      s->LockSurface(nullptr, 0, DXLOCKF_READ, IID_IDXARGBReadPtr, reinterpret_cast<void**>(&r), nullptr);
      src.push_back(r);
    }
    // A whole row is read into this buffer before the same row is written. That matters when the
    // filter works in place, where source and destination pointers address the same pixels.
    std::vector<DXSAMPLE> row(w), other(w);
    for (ULONG y = 0; y < h; ++y) {
      if (mode_ == FxMode::Generator) {
        for (DXSAMPLE& s : row) s.Blue = 10, s.Green = 20, s.Red = 30, s.Alpha = 255;
      } else {
        src[0]->MoveToRow(y);
        src[0]->Unpack(row.data(), w, FALSE);
        if (mode_ == FxMode::Invert) {
          // Alpha is left out on purpose, to agree with a negate that touches colour only.
          for (DXSAMPLE& s : row) s.Blue = BYTE(255 - s.Blue), s.Green = BYTE(255 - s.Green), s.Red = BYTE(255 - s.Red);
        } else {
          src[1]->MoveToRow(y);
          src[1]->Unpack(other.data(), w, FALSE);
          // The bytes are promoted to int before the subtraction, so b may be smaller than a
          // without wrapping. For 40 and 200 at 0.25 this gives 40 + 160 * 0.25 = 80; for 10 and
          // 11 at 0.5 it gives 10.5, which lround takes up to 11.
          auto mix = [&](BYTE a, BYTE b) { return BYTE(std::lround(a + (b - a) * double(progress))); };
          for (ULONG x = 0; x < w; ++x) {
            row[x].Blue = mix(row[x].Blue, other[x].Blue);
            row[x].Green = mix(row[x].Green, other[x].Green);
            row[x].Red = mix(row[x].Red, other[x].Red);
            row[x].Alpha = mix(row[x].Alpha, other[x].Alpha);
          }
        }
      }
      dst->MoveToRow(y);
      dst->PackAndMove(row.data(), w);
    }
    // Every pointer obtained from LockSurface carries a reference that has to go back before
    // Execute returns, the in-place reader included.
    for (IDXARGBReadPtr* r : src) r->Release();
    dst->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MapBoundsIn2Out(const DXBNDS*, ULONG, ULONG, DXBNDS*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MapBoundsOut2In(ULONG, const DXBNDS*, ULONG, DXBNDS*) override { return E_NOTIMPL; }
  // Only records the value. GetMiscFlags goes on reporting misc, so each frame starts from the
  // same two bits whatever the host set before.
  HRESULT STDMETHODCALLTYPE SetMiscFlags(DWORD f) override {
    miscSet = f;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMiscFlags(DWORD* f) override {
    *f = misc;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInOutInfo(BOOL, ULONG, DWORD*, GUID*, ULONG*, IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetQuality(FLOAT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetQuality(FLOAT*) override { return E_NOTIMPL; }
  // IDXEffect
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Capabilities(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Progress(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Progress(FLOAT v) override {
    progress = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StepResolution(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Duration(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Duration(FLOAT) override { return E_NOTIMPL; }
  // IQkVideoEffectInfo
  HRESULT STDMETHODCALLTYPE GetCaps(void*, DWORD) override { return E_NOTIMPL; }
  // An overload of the FLOAT version above, which belongs to IDXTransform and refuses. Only the
  // DOUBLE one of IQkVideoEffectInfo fills quality, so a value there shows which interface the
  // host used.
  HRESULT STDMETHODCALLTYPE SetQuality(DOUBLE q) override {
    quality = q;
    return S_OK;
  }
  // IQkVideoGeneratorTime
  HRESULT STDMETHODCALLTYPE SetFrameTime(DOUBLE p, LONGLONG t, DOUBLE c) override {
    genProgress = p;
    genTime = t;
    genContext = c;
    return S_OK;
  }

  // Clearing the lists after the releases makes a repeated call harmless, which is needed because
  // both Setup and the destructor come through here.
  void Drop() {
    for (IDXSurface* s : inputs) s->Release();
    for (IDXSurface* s : outputs) s->Release();
    inputs.clear();
    outputs.clear();
  }
  // The tests declare bitmaps first, then the effect, then its record. Destruction runs the other
  // way round, so the record returns its reference and the surfaces are let go while the bitmaps
  // still exist. Keep that order in new tests.
  ~PixelFx() { Drop(); }

 private:
  // The reference gained from QueryInterface passes to the caller, which keeps it in a list until
  // Drop.
  static IDXSurface* Surface(IUnknown* u) {
    IDXSurface* s = nullptr;
    EXPECT_EQ(u->QueryInterface(IID_IDXSurface, reinterpret_cast<void**>(&s)), S_OK);
    return s;
  }
  FxMode mode_;
};

// A filter cache record holding the effect (the record's reference is the effect's own count).
struct FxRecord {
  tQKVIDEOFILTERCACHE r{};
  // The AddRef pays for the release made when the record is uninitialised. Without it the teardown
  // would use up the test's own reference.
  explicit FxRecord(PixelFx& fx, DWORD flags = 0) {
    fx.AddRef();
    r.effect = static_cast<IDXTransform*>(&fx);
    r.flags = flags;
  }
  ~FxRecord() { QkVideoFilterCache_UnInit(&r); }
};

// A fixed seed gives the same picture on every run. With opaque set, each fourth byte becomes 255;
// the blend comparison needs that, because ImageMagick weighs colour by alpha while the effect
// here mixes every channel on its own.
std::vector<BYTE> RandomBytes(size_t n, unsigned seed, bool opaque) {
  std::mt19937 gen(seed);
  std::vector<BYTE> v(n);
  dxttest::FillRandom(v.data(), n, gen);
  if (opaque)
    for (size_t i = 3; i < n; i += 4) v[i] = 255;
  return v;
}

// The picture of a packed BGRA bitmap, top row first, and back.
std::vector<BYTE> Picture(BITMAPINFOHEADER* h, int bpp) {
  // bpp counts bytes per pixel, not bits. Only width * bpp bytes are taken from each row, so any
  // row padding is dropped and the result can be compared directly with a raw file. The height
  // must be positive, or the loop yields nothing.
  std::vector<BYTE> v;
  for (LONG y = 0; y < h->biHeight; ++y) {
    BYTE* row = dxttest::PicRow(h, y);
    v.insert(v.end(), row, row + size_t(h->biWidth) * bpp);
  }
  return v;
}
void SetPicture(BITMAPINFOHEADER* h, const std::vector<BYTE>& v, int bpp) {
  // The inverse of Picture: v has to hold rowBytes * height bytes, top row first, with no padding.
  const size_t rowBytes = size_t(h->biWidth) * bpp;
  for (LONG y = 0; y < h->biHeight; ++y) std::memcpy(dxttest::PicRow(h, y), v.data() + rowBytes * size_t(y), rowBytes);
}

class VideoApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files; SetUp
    // still empties the directory, as an id can come round again.
    dir_ = "/tmp/qkvapi_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string& name, const std::vector<BYTE>& v) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the test starts the external command that reads the file.
    std::ofstream(dir_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), long(v.size()));
  }
  std::vector<BYTE> Read(const std::string& name) {
    // A file that can't be opened gives an empty vector, which MaxDiff then reports as a size
    // mismatch.
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
};

int MaxDiff(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  // 1000 is beyond any difference of two bytes, at most 255, so pictures of unequal size fail both
  // the exact check and the one that allows a step of 1.
  if (a.size() != b.size()) return 1000;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// A 1080p frame through the inverting filter equals ImageMagick's negate (alpha kept).
TEST_F(VideoApi, FilterInvertsLikeNegate) {
  const LONG w = 1920, h = 1080;
  Dib in = MakeDib(28, w, h), out = MakeDib(28, w, h);
  // Alpha is random here too, so the comparison also proves that the filter path carries it
  // through unchanged.
  const std::vector<BYTE> picture = RandomBytes(size_t(w) * h * 4, 7, false);
  SetPicture(in.get(), picture, 4);
  PixelFx fx(FxMode::Invert);
  FxRecord rec(fx);
  // The last two values come back in outInfo in swapped places: 2.0 as dFirst and 0.5 as dSecond.
  const tQKVIDEOFRAMECONTEXT ctx = {{0.0, 0.0, 0.5, 2.0}};
  ASSERT_EQ(QkVideoPlugin_ApplyFilterAuto(out.get(), nullptr, nullptr, 0, &ctx, 4000, in.get(), nullptr, nullptr, 0,
                                          nullptr, 4000, &rec.r, nullptr, 0.25, FALSE, 0, -1, 0x12),
            S_OK);
  Write("in.bgra", picture);
  const std::string cmd =
      "convert -size 1920x1080 -depth 8 bgra:" + dir_ + "/in.bgra -negate bgra:" + dir_ + "/ref.bgra";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(MaxDiff(Picture(out.get(), 4), Read("ref.bgra")), 0);
  // What the effect was given.
  EXPECT_EQ(fx.inputs.size(), 1u);
  EXPECT_FLOAT_EQ(fx.progress, 0.25f);
  EXPECT_DOUBLE_EQ(fx.quality, 0.75);  // low four bits of 0x12
  EXPECT_EQ(fx.miscSet, DWORD(DXTMF_DITHER_OUTPUT));
  EXPECT_DOUBLE_EQ(fx.outInfo.dFirst, 2.0);
  EXPECT_DOUBLE_EQ(fx.outInfo.dSecond, 0.5);
  EXPECT_EQ(fx.outInfo.rtFrame, 4000);
  ASSERT_TRUE(fx.boundsGiven);
  // No rectangle was passed, so the bounds must span the full image, with a depth of one.
  EXPECT_EQ(fx.bounds.u.D[0].Max, w);
  EXPECT_EQ(fx.bounds.u.D[1].Max, h);
  EXPECT_EQ(fx.bounds.u.D[2].Max, 1);
}

TEST_F(VideoApi, FilterShapesAndRefusals) {
  Dib out = MakeDib(28, 64, 48), in = MakeDib(28, 64, 48);
  PixelFx fx(FxMode::Invert);
  FxRecord rec(fx);
  // No second image: zero inputs, the output the only surface.
  ASSERT_EQ(QkVideoPlugin_ApplyFilterAuto(out.get(), nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                          nullptr, 0, &rec.r, nullptr, 0.0, FALSE, 0, -1, 0),
            S_OK);
  EXPECT_EQ(fx.inputs.size(), 0u);
  EXPECT_EQ(fx.outputs.size(), 1u);
  EXPECT_DOUBLE_EQ(fx.quality, 1.0);
  // A rectangle: bounds and placement from it; the sub-pixel flag turns its units into pixels.
  const RECT r = {8, 4, 40, 36};
  // Sub-pixel units are 1/16384 of a pixel: 8 << 14 is 131072 and has to come back as 8. Both
  // rectangles therefore share the expectations in the loop.
  const RECT sub = {8 << 14, 4 << 14, 40 << 14, 36 << 14};
  for (const RECT* given : {&r, &sub}) {
    ASSERT_EQ(QkVideoPlugin_ApplyFilterAuto(out.get(), nullptr, given, 0, nullptr, 0, in.get(), nullptr, given, 0,
                                            nullptr, 0, &rec.r, nullptr, 0.0, given == &sub, 0, -1, 3),
              S_OK);
    EXPECT_EQ(fx.bounds.u.D[0].Min, 8);
    EXPECT_EQ(fx.bounds.u.D[0].Max, 40);
    EXPECT_EQ(fx.bounds.u.D[1].Min, 4);
    EXPECT_EQ(fx.placement.u.D[0], 8);
    EXPECT_EQ(fx.placement.u.D[1], 4);
    EXPECT_DOUBLE_EQ(fx.quality, 0.9);
  }
  // A rectangle outside the image, a failing Execute.
  const RECT outside = {0, 0, 65, 10};
  EXPECT_EQ(QkVideoPlugin_ApplyFilterAuto(out.get(), nullptr, &outside, 0, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                          nullptr, 0, &rec.r, nullptr, 0.0, FALSE, 0, -1, 0),
            E_INVALIDARG);
  fx.executeResult = E_ABORT;
  EXPECT_EQ(QkVideoPlugin_ApplyFilterAuto(out.get(), nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                          nullptr, 0, &rec.r, nullptr, 0.0, FALSE, 0, -1, 0),
            E_ABORT);
  // The cooked form needs the factory and the effect.
  EXPECT_EQ(QkVideoPlugin_ApplyFilterAutoCooked(out.get(), nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                                0, nullptr, 0, nullptr, &fx, nullptr, 0, nullptr, 0, nullptr, 0.0, 0.0,
                                                FALSE, 0, 0),
            E_POINTER);
  // One reference is the test's and one the record's. The check comes last so that it also covers
  // the refused rectangle and the failed Execute.
  EXPECT_EQ(fx.refs, 2u) << "every reference taken for a frame is given back";
}

// An effect without IDXEffect that is a surface: a generator with its frame time, no progress and
// no bounds.
TEST_F(VideoApi, GeneratorPath) {
  Dib out = MakeDib(28, 32, 16);
  PixelFx fx(FxMode::Generator);
  FxRecord rec(fx);
  const tQKVIDEOFRAMECONTEXT ctx = {{0, 0, 0.75, 1.0}};
  ASSERT_EQ(QkVideoPlugin_ApplyFilterAuto(out.get(), nullptr, nullptr, 0, &ctx, 123, nullptr, nullptr, nullptr, 0,
                                          nullptr, 0, &rec.r, nullptr, 0.5, FALSE, 0, -1, 1),
            S_OK);
  EXPECT_EQ(fx.executes, 1);
  EXPECT_FALSE(fx.boundsGiven);
  EXPECT_FALSE(fx.placementGiven);
  // Still the initial value: without IDXEffect there is no put_Progress to call, and the progress
  // arrives through SetFrameTime instead.
  EXPECT_FLOAT_EQ(fx.progress, -1.0f);
  EXPECT_DOUBLE_EQ(fx.genProgress, 0.5);
  EXPECT_EQ(fx.genTime, 123);
  EXPECT_DOUBLE_EQ(fx.genContext, 0.75);
  EXPECT_DOUBLE_EQ(fx.quality, 0.25);
  // Byte 2 of a BGRA pixel is red, and row 15 is the last of 16, so the fill reached the bottom of
  // the output.
  EXPECT_EQ(dxttest::PicRow(out.get(), 15)[2], 30);
  // Without a context the generator gets 1.0.
  ASSERT_EQ(QkVideoPlugin_ApplyFilterAuto(out.get(), nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                          nullptr, 0, &rec.r, nullptr, 0.5, FALSE, 0, -1, 1),
            S_OK);
  EXPECT_DOUBLE_EQ(fx.genContext, 1.0);
}

// A cross-fade at 0.5 equals ImageMagick's 50 % blend within one step.
TEST_F(VideoApi, TransitionCrossFadeLikeBlend) {
  const LONG w = 640, h = 360;
  Dib a = MakeDib(28, w, h), b = MakeDib(28, w, h), out = MakeDib(28, w, h);
  const std::vector<BYTE> pa = RandomBytes(size_t(w) * h * 4, 11, true), pb = RandomBytes(size_t(w) * h * 4, 12, true);
  SetPicture(a.get(), pa, 4);
  SetPicture(b.get(), pb, 4);
  PixelFx fx(FxMode::Fade);
  FxRecord rec(fx);
  ASSERT_EQ(QkVideoPlugin_ApplyTransition(out.get(), nullptr, nullptr, 0, nullptr, 0, a.get(), nullptr, nullptr, 0,
                                          nullptr, 0, b.get(), nullptr, nullptr, 0, nullptr, 0, &rec.r, nullptr, 0.5,
                                          0, -1, 0),
            S_OK);
  Write("a.bgra", pa);
  Write("b.bgra", pb);
  const std::string cmd = "composite -blend 50 -size 640x360 -depth 8 bgra:" + dir_ + "/b.bgra bgra:" + dir_ +
                          "/a.bgra bgra:" + dir_ + "/ref.bgra";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The effect rounds halves away from zero. A reference that rounds 10.5 down to 10 where the
  // effect gives 11 differs by one step, hence the tolerance.
  EXPECT_LE(MaxDiff(Picture(out.get(), 4), Read("ref.bgra")), 1);
  EXPECT_EQ(fx.inputs.size(), 2u);
}

// An output the 8-bit surfaces can't use in place (24-bit, or float without the effect allowing
// float) is rendered into a converted copy and written back; a 32-bit BGRA output is written in
// place.
TEST_F(VideoApi, TransitionWritesConvertedOutputBack) {
  const LONG w = 48, h = 20;
  Dib a = MakeDib(28, w, h), b = MakeDib(28, w, h);
  SetPicture(a.get(), std::vector<BYTE>(size_t(w) * h * 4, 40), 4);
  SetPicture(b.get(), std::vector<BYTE>(size_t(w) * h * 4, 200), 4);
  struct Case {
    int type;
    DWORD flags;
    bool floatSurfaces;
  } cases[] = {{QKPT_BGRA8, 0, false}, {QKPT_RGB24, 0, false}, {QKPT_RGBAFLOAT, 0, false},
               {QKPT_RGBAFLOAT, QKVFC_FLOATOK, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Dib out = MakeDib(c.type, w, h);
    PixelFx fx(FxMode::Fade);
    FxRecord rec(fx, c.flags);
    const RECT part = {4, 2, 44, 18};
    ASSERT_EQ(QkVideoPlugin_ApplyTransition(out.get(), nullptr, &part, 0, nullptr, 0, a.get(), nullptr, nullptr, 0,
                                            nullptr, 0, b.get(), nullptr, nullptr, 0, nullptr, 0, &rec.r, nullptr,
                                            0.25, 0, -1, 0),
              S_OK);
    EXPECT_EQ(fx.floatSurfaces, c.floatSurfaces);
    if (c.floatSurfaces) continue;  // the fake effect writes 8-bit samples only
    // The fade of 40 and 200 at 0.25 is 80 in every channel, inside the output rectangle only
    // when a copy was written back; the whole output when written in place.
    const bool copied = c.type != QKPT_BGRA8;
    Dib back = MakeDib(QKPT_BGRA8, w, h);
    ASSERT_EQ(QkDibCopy(back.get(), nullptr, nullptr, 0, out.get(), nullptr, nullptr, 0, 3, 0, 0), S_OK);
    // Column 20 of row 10 lies well inside the part rectangle; the corner pixel lies outside it.
    const BYTE inside = dxttest::PicRow(back.get(), 10)[4 * 20];
    const BYTE corner = dxttest::PicRow(back.get(), 0)[0];
    EXPECT_NEAR(inside, 80, 1);
    EXPECT_EQ(corner, copied ? 0 : 80);
  }
}

TEST_F(VideoApi, CacheListsAndInterfaces) {
  tQKLIST* list = nullptr;
  EXPECT_EQ(QkVideoPlugin_CreateCacheList(nullptr), E_INVALIDARG);
  ASSERT_EQ(QkVideoPlugin_CreateCacheList(&list), S_OK);
  const CLSID one = {1, 0, 0, {0}}, two = {2, 0, 0, {0}}, three = {3, 0, 0, {0}};
  EXPECT_EQ(QkVideoPlugin_DestroyCacheElem(list, &one), S_FALSE);
  PixelFx fx1(FxMode::Invert), fx2(FxMode::Invert);
  for (auto [id, fx] : {std::pair{one, &fx1}, std::pair{two, &fx2}}) {
    // These records come from the heap because the list takes them over: destroying an element or
    // the list also drops the effect's reference, so the test does not free them.
    auto* r = static_cast<tQKVIDEOFILTERCACHE*>(calloc(1, sizeof(tQKVIDEOFILTERCACHE)));
    r->clsid = id;
    fx->AddRef();
    r->effect = static_cast<IDXTransform*>(fx);
    // The item is the pointer itself, so its address is passed, and inserting at itemCount
    // appends.
    ASSERT_EQ(QkList_InsertList(list, list->itemCount, &r, 1), S_OK);
  }
  EXPECT_EQ(QkVideoPlugin_DestroyCacheElem(list, &three), S_FALSE);
  EXPECT_EQ(QkVideoPlugin_DestroyCacheElem(list, &one), S_OK);
  EXPECT_EQ(list->itemCount, 1);
  EXPECT_EQ(fx1.refs, 1u);
  QkVideoPlugin_DestroyCacheList(list);
  EXPECT_EQ(fx2.refs, 1u);
  QkVideoPlugin_DestroyCacheList(nullptr);

  // A non-null start value makes it visible that the failing call clears the out pointer.
  void* got = reinterpret_cast<void*>(1);
  EXPECT_EQ(QkVideoPlugin_GetInterface(nullptr, &got, static_cast<IDXTransform*>(&fx1)), E_INVALIDARG);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(QkVideoPlugin_GetInterface(&IID_IDXEffect, &got, nullptr), E_INVALIDARG);
  EXPECT_EQ(QkVideoPlugin_GetInterface(&IID_IDXEffect, &got, static_cast<IDXTransform*>(&fx1)), S_OK);
  EXPECT_EQ(got, static_cast<IDXEffect*>(&fx1));
  // Returns the reference that the successful GetInterface call handed out.
  fx1.Release();
}

// Keyframe states for automation at 29.97 frames a second: keyframe times are snapped to the frame
// grid (frames rounded down) before they are compared with the time; a rate of 0 compares raw times.
TEST(VideoAutomation, SnapsKeyframesToFrames) {
  tQKVIDEOFILTERCACHE rec{};
  const double levels[3] = {1.0, 2.0, 3.0};
  const LONGLONG times[3] = {0, 10010000, 20020020};  // snapped: 0, 9676343, 20020020
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(QkVideoKeyframe_Insert(&rec, times[i], QKKEYFRAME_LINEAR, 0, nullptr, &levels[i], 8, nullptr, FALSE),
              S_OK);
  // 10010000 * 29.97 / 1e7 is 29.99997 frames and counts as 29, which starts at 9676343. 20020020
  // gives 59.99999994 and still counts as 60, so the rounding down forgives a tiny shortfall but
  // not one of 3e-5 of a frame.
  EXPECT_EQ(qk::VideoSnapToFrame(10010000, 29.97), 9676343);
  EXPECT_EQ(qk::VideoSnapToFrame(20020020, 29.97), 20020020);
  struct Case {
    LONGLONG t;
    double rate;
    LONGLONG length;
    // amount is how far t lies between the keyframes of a and b. Only the keyframes are snapped,
    // not t: 5000000 / 9676343 is 0.5167, against 5000000 / 10010000 = 0.4995 with raw times. With
    // a length of 12000000 the later keyframe is pulled in as well; limiting t alone would give
    // about 0.22, not 1.
    double a, b, amount;
  } cases[] = {
      {9676343, 29.97, -1, 2.0, 2.0, 0.0},              // exactly on the snapped keyframe
      {9676343, 0.0, -1, 1.0, 2.0, 0.96666763236763},   // raw times
      {5000000, 29.97, -1, 1.0, 2.0, 0.51672413844776},
      {5000000, 0.0, -1, 1.0, 2.0, 0.4995004995005},
      {15000000, 29.97, -1, 2.0, 3.0, 0.514677420805},
      {15000000, 29.97, 12000000, 2.0, 3.0, 1.0},        // clamped into the length
      {25000000, 29.97, -1, 3.0, 3.0, 0.0},             // after the last
      {-5, 29.97, -1, 1.0, 1.0, 0.0},                   // before the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    HGLOBAL a = nullptr, b = nullptr;
    DWORD sa = 0, sb = 0;
    double amount = -1;
    // The time comes with an offset that is taken off first.
    ASSERT_EQ(QkVideoPlugin_GetAutomationParamsAt(&a, &sa, &b, &sb, &amount, &rec, c.t + 1000, 1000, c.length, c.rate),
              S_OK);
    ASSERT_EQ(sa, 8u);
    ASSERT_EQ(sb, 8u);
    double va, vb;
    std::memcpy(&va, GlobalLock(a), 8);
    std::memcpy(&vb, GlobalLock(b), 8);
    EXPECT_EQ(va, c.a);
    EXPECT_EQ(vb, c.b);
    EXPECT_NEAR(amount, c.amount, 1e-9);
    // The two handles are separate blocks owned by the caller, even where both hold the same
    // keyframe, so each one is freed.
    for (HGLOBAL g : {a, b}) {
      GlobalUnlock(g);
      GlobalUnlock(g);
      GlobalFree(g);
    }
  }
  // No keyframes: nothing written.
  tQKVIDEOFILTERCACHE empty{};
  // Recognisable non-zero values, so that even a write of null or 0 would be noticed.
  HGLOBAL a = reinterpret_cast<HGLOBAL>(1);
  DWORD s = 9;
  double amount = 9;
  EXPECT_EQ(QkVideoPlugin_GetAutomationParamsAt(&a, &s, &a, &s, &amount, &empty, 0, 0, -1, 29.97), S_OK);
  EXPECT_EQ(a, reinterpret_cast<HGLOBAL>(1));
  EXPECT_EQ(amount, 9);
  // This record has no FxRecord around it, so its keyframes must be released by hand.
  QkVideoFilterCache_UnInit(&rec);
}

TEST(VideoApiQuality, LowFourBits) {
  // Bits above the low four are ignored: 0x12 acts as 2 and 0xF3 as 3. Both 0 and 4 give full
  // quality.
  const std::pair<DWORD, double> table[] = {{0, 1.0},    {1, 0.25},    {2, 0.75}, {3, 0.9},
                                            {4, 1.0},    {0x12, 0.75}, {0xF3, 0.9}};
  for (auto [q, v] : table) EXPECT_DOUBLE_EQ(qk::VideoQualityValue(q), v) << q;
}

}  // namespace

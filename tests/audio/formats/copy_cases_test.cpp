// The conversion front end and the listed cases of the rule, at every processor level; the block
// routines; the self-test ramp and reference rounding.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfloat>

#include "test_support.h"

using namespace qktest;

namespace {

using Bytes_ = std::vector<uint8_t>;

// Packs the values back to back as raw bytes, each at a stride of Bytes(type), with the layout
// left to EncodeInt. Sources and expected results are both built this way. The int64_t elements
// let one list hold both 2147483647 and -2147483648 as well as 24-in-32 words beyond the 24-bit
// range.
Bytes_ CaseInt(int type, std::initializer_list<int64_t> values) {
  Bytes_ b(values.size() * Bytes(type));
  size_t i = 0;
  for (int64_t v : values) EncodeInt(type, b.data() + Bytes(type) * i++, v);
  return b;
}
// A braced list gives the compiler nothing to deduce List from, so the default argument makes
// calls such as CaseReal(32, {1.0}) work. A std::vector<double> is deduced instead, which serves
// callers that know the length only at run time.
template <class List = std::initializer_list<double>>
Bytes_ CaseReal(int type, const List& values) {
  Bytes_ b(values.size() * Bytes(type));
  size_t i = 0;
  for (double v : values) EncodeFloat(type, b.data() + Bytes(type) * i++, v);
  return b;
}

WAVEFORMATEX CaseWfx(QKSAMPLETYPE type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, type, channels);
  return w;
}

// The parameter is the processor level. SetUp applies it before each case, and TearDown puts kFull
// back so that the level does not carry over into tests that set none.
class CopyCases : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { SetLevel(GetParam()); }
  void TearDown() override { SetLevel(kFull); }
};

}  // namespace

TEST_P(CopyCases, ListedConversions) {
  // dt is the destination and st the source, in the argument order of QkAudio_GetCopyFunction2. As
  // the labels show, 16 and 49 are unsigned and signed 8-bit, 17 and 64 little- and big-endian
  // 16-bit, 19 and 66 the same for 32-bit, 48 is 24-in-32 and 32 is float. The results are
  // compared as bytes, so byte order and padding count too.
  struct Case {
    const char* what;
    int dt, st;
    float gain;
    Bytes_ src, expect;
  };
  // Narrowing 16-bit to unsigned 8-bit divides by 256 and adds 0x80: 384 is 1.5, which rounds to 2
  // and gives 0x82; 640 is 2.5, which also rounds to 2; -384 is -1.5 and gives 0x7E. The 24-in-32
  // word 0x00800000 is 8388608, one above the 24-bit maximum. Gain 1 to 32-bit clamps it first,
  // giving 8388607 * 256, while a gain just above 1 saturates only the result, giving 2147483647.
  // Gain 0.5 gives 4194304, exactly half, so the word is not clamped before scaling.
  const Case cases[] = {
      {"16-bit extremes to unsigned 8-bit", 16, 17, 1.0f, CaseInt(17, {32767, -32768}), {0xFF, 0x00}},
      {"gain 0 gives silence 0x80", 16, 17, 0.0f, CaseInt(17, {32767, -32768, 5}), {0x80, 0x80, 0x80}},
      {"narrowing rounds half to even", 16, 17, 1.0f, CaseInt(17, {384, 383, 640, -384}), {0x82, 0x81, 0x82, 0x7E}},
      {"float full scale to 16-bit", 17, 32, 1.0f, CaseReal(32, {1.0, -1.0, 1.5, 0.5 / 32768, 1.5 / 32768, -1.5 / 32768}),
       CaseInt(17, {32767, -32768, 32767, 0, 2, -2})},
      {"float far out of range to 16-bit", 17, 32, 1.0f, CaseReal(32, {70000.0, -70000.0, 1e30, -1e30, FLT_MAX}),
       CaseInt(17, {32767, -32768, 32767, -32768, 32767})},
      {"infinities saturate", 17, 32, 1.0f, CaseReal(32, {HUGE_VAL, -HUGE_VAL}), CaseInt(17, {32767, -32768})},
      {"float to 32-bit integer", 19, 32, 1.0f, CaseReal(32, {1.0, -1.0}), CaseInt(19, {2147483647, -2147483648LL})},
      {"float to 24-in-32", 48, 32, 1.0f, CaseReal(32, {1.0}), {0xFF, 0xFF, 0x7F, 0x00}},
      {"signed 8-bit -1 to 16-bit", 17, 49, 1.0f, CaseInt(49, {-1}), CaseInt(17, {-256})},
      {"signed 8-bit -1 to 24-in-32", 48, 49, 1.0f, CaseInt(49, {-1}), CaseInt(48, {-65536})},
      {"signed 8-bit -1 to float", 32, 49, 1.0f, CaseInt(49, {-1}), CaseReal(32, {-0.0078125})},
      {"gain 0.5 rounds half to even", 17, 17, 0.5f, CaseInt(17, {3, 5, -3}), CaseInt(17, {2, 2, -2})},
      {"gain 2 saturates", 17, 17, 2.0f, CaseInt(17, {20000, -20000}), CaseInt(17, {32767, -32768})},
      {"24-in-32 word out of range to 32-bit at gain 1", 19, 48, 1.0f, CaseInt(48, {0x00800000, -8388609}),
       CaseInt(19, {8388607LL * 256, -2147483648LL})},
      {"24-in-32 word out of range to 32-bit under a gain", 19, 48, 1.0000001f, CaseInt(48, {0x00800000}),
       CaseInt(19, {2147483647})},
      {"24-in-32 word out of range copied at gain 1", 48, 48, 1.0f, CaseInt(48, {0x00800000}), CaseInt(48, {0x00800000})},
      {"24-in-32 word out of range under gain 0.5", 48, 48, 0.5f, CaseInt(48, {0x00800000}), CaseInt(48, {4194304})},
      {"big-endian 16-bit to little-endian under gain 0.5", 17, 64, 0.5f, {0x01, 0x00}, {0x80, 0x00}},
      {"little-endian 16-bit to big-endian under gain 0.5", 64, 17, 0.5f, {0x00, 0x01}, {0x00, 0x80}},
      {"big-endian 16-bit to little-endian at gain 1", 17, 64, 1.0f, {0x12, 0x34}, {0x34, 0x12}},
      {"little-endian 32-bit to big-endian at gain 1", 66, 19, 1.0f, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {"unsigned to signed 8-bit flips bit 7", 49, 16, 1.0f, {0x00, 0x80, 0xFF}, {0x80, 0x00, 0x7F}},
      {"32-bit to float under a gain: single factor", 32, 19, 0.5f, CaseInt(19, {2147483647}), CaseReal(32, {0.5})},
      {"float destinations are not clamped", 33, 32, 4.0f, CaseReal(32, {1.5, -3.0}), CaseReal(33, {6.0, -12.0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE(c.dt), QKSAMPLETYPE(c.st));
    // A null here would be called just below, so the test stops instead of going on to the next
    // case.
    ASSERT_NE(fn, nullptr);
    // The count is in samples and comes from the source, because the two types may differ in
    // width.
    const LONG n = LONG(c.src.size() / Bytes(c.st));
    // A byte that the kernel fails to write keeps 0xEE and shows up in the comparison.
    Bytes_ out(c.expect.size(), 0xEE);
    fn(out.data(), c.src.data(), n, c.gain);
    EXPECT_EQ(Hex(out.data(), int(out.size())), Hex(c.expect.data(), int(c.expect.size())));
    // The same in place.
    Bytes_ buf(std::max(c.src.size(), c.expect.size()));
    // The buffer has room for the larger of source and result. When a conversion widens, such as
    // 1-byte samples to 4-byte words, the output overlaps source samples that are still unread, so
    // the kernel's order of work matters. When it narrows, only the front of the buffer holds the
    // result, and only that part is compared.
    std::copy(c.src.begin(), c.src.end(), buf.begin());
    fn(buf.data(), buf.data(), n, c.gain);
    EXPECT_EQ(Hex(buf.data(), int(c.expect.size())), Hex(c.expect.data(), int(c.expect.size()))) << "in place";
  }
}

TEST_P(CopyCases, SameTypeInPlace) {
  for (int t : kTypes) {
    QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE(t), QKSAMPLETYPE(t));
    // The integer values lie within -128 to 127, so one list suits each integer type. Halving them
    // gives 32, -64 and 1 exactly, and the real values halve exactly too, so rounding plays no
    // part in this test.
    Bytes_ buf = IsFloat(t) ? CaseReal(t, {0.5, -0.25, 1.0}) : CaseInt(t, {64, -128, 2});
    const Bytes_ before = buf;
    fn(buf.data(), buf.data(), 3, 1.0f);
    EXPECT_EQ(buf, before) << "type " << t;
    fn(buf.data(), buf.data(), 3, 0.5f);
    EXPECT_EQ(buf, IsFloat(t) ? CaseReal(t, {0.25, -0.125, 0.5}) : CaseInt(t, {32, -64, 1})) << "type " << t;
    // The gain stays at 0.5 on purpose: a sample converted despite a count of 0 or -5 would be
    // halved again, 32 to 16 for instance, and the comparison would fail.
    fn(buf.data(), buf.data(), 0, 0.5f);
    fn(buf.data(), buf.data(), -5, 0.5f);
    EXPECT_EQ(buf, IsFloat(t) ? CaseReal(t, {0.25, -0.125, 0.5}) : CaseInt(t, {32, -64, 1})) << "counts <= 0 write nothing";
  }
}

// Runs each CopyCases test once per level. The generator puts the level's name into the test name;
// googletest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Levels, CopyCases, ::testing::Values(int(kPlain), int(kSse2), int(kSse4), int(kFull)),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(LevelName(i.param)); });

TEST(CopySelector, PairsWithoutKernel) {
  // 20 and 67 come directly after 19 and 66, which are valid codes; the rest include zero, a
  // negative number and a large one. Each is tried as source and as destination, since a lookup
  // could check the range on one side only.
  const int bad[] = {0, 20, 67, 128, 129, -1, 1000};
  for (int t : kTypes) {
    for (int b : bad) {
      EXPECT_EQ(QkAudio_GetCopyFunction2(QKSAMPLETYPE(t), QKSAMPLETYPE(b)), nullptr) << t << "<-" << b;
      EXPECT_EQ(QkAudio_GetCopyFunction2(QKSAMPLETYPE(b), QKSAMPLETYPE(t)), nullptr) << b << "<-" << t;
    }
    for (int s : kTypes)
      EXPECT_EQ(QkAudio_GetCopyFunction2(QKSAMPLETYPE(t), QKSAMPLETYPE(s)) != nullptr, HasKernel(t, s)) << t << "<-" << s;
  }
  // The pairwise check above would still pass if HasKernel and the selector changed together.
  // Fixing the total at 117 also catches a pair added to or dropped from both.
  int count = 0;
  for (int d : kTypes)
    for (int s : kTypes) count += HasKernel(d, s);
  EXPECT_EQ(count, 117);
}

TEST(CopySelector, ChoosesVariantsByTheAllowedMask) {
  // The plain kernel without SSE2; an SSE2 kernel with it; the packed-double kernels need SSE too.
  const QkAudioCopyFn plain = KernelAt(kPlain, 17, 32);
  EXPECT_NE(KernelAt(kSse2, 17, 32), plain);
  EXPECT_NE(KernelAt(kSse2, 32, 33), KernelAt(kPlain, 32, 33));
  const QkAudioCopyFn plainF32 = KernelAt(kPlain, 32, 33);
  // Only SSE is withdrawn here, so getting the plain kernel back shows that this pair depends on
  // SSE itself. The check that follows is an EXPECT, which does not leave the test on failure, so
  // the call that allows SSE again is still reached.
  QkDisallowCPUSupport(QKCPU_SSE);
  EXPECT_EQ(QkAudio_GetCopyFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_F64), plainF32);
  QkAllowCPUSupport(QKCPU_SSE);
  // Every other pair has a vectorised form above the plain level.
  for (int level : {kSse2, kSse4}) EXPECT_NE(KernelAt(level, 17, 16), KernelAt(kPlain, 17, 16));
}

TEST(CopyFrontEnd, FormatsAndResults) {
  const WAVEFORMATEX s16 = CaseWfx(QKSAMPLETYPE_S16, 2), f32 = CaseWfx(QKSAMPLETYPE_F32, 2);
  WAVEFORMATEX be16 = CaseWfx(QKSAMPLETYPE_S16BE, 2), s24in32 = CaseWfx(QKSAMPLETYPE_S24IN32, 2);
  // Four samples make two frames of two channels. Dividing by 32768 gives 16384 as 0.5 and -32768
  // as exactly -1.0, while 32767 stays just below 1.0.
  const Bytes_ src = CaseInt(17, {16384, -16384, 32767, -32768});
  Bytes_ out(16, 0xEE);
  EXPECT_EQ(QkAudio_Copy(&f32, out.data(), &s16, src.data(), 2, 1.0f), S_OK);
  EXPECT_EQ(out, CaseReal(32, {0.5, -0.5, 32767.0 / 32768, -1.0}));

  _qkwaveformat dq, sq;
  dq.Init(48000, QKSAMPLETYPE_F32, 2, 0, 32);
  sq.Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  // The three calls cover the overloads that take _qkwaveformat as destination, as source and as
  // both. Gain 2 turns 0.5 into 1.0. One frame of two floats fills 8 of the 16 bytes, and the rest
  // must stay 0xEE, which shows that the count is in frames and is multiplied by the channels.
  for (int overload = 0; overload < 3; ++overload) {
    std::fill(out.begin(), out.end(), 0xEE);
    const HRESULT hr = overload == 0   ? QkAudio_Copy(&dq, out.data(), &s16, src.data(), 1, 2.0f)
                       : overload == 1 ? QkAudio_Copy(&f32, out.data(), &sq, src.data(), 1, 2.0f)
                                       : QkAudio_Copy(&dq, out.data(), &sq, src.data(), 1, 2.0f);
    EXPECT_EQ(hr, S_OK);
    Bytes_ expect = CaseReal(32, {1.0, -1.0});
    expect.resize(16, 0xEE);
    EXPECT_EQ(out, expect) << "one frame of two channels, overload " << overload;
  }
  // Comparing function pointers shows that each format-based overload arrives at the same kernel
  // as a lookup by sample type.
  EXPECT_EQ(QkAudio_GetCopyFunction(&f32, &s16), QkAudio_GetCopyFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S16));
  EXPECT_EQ(QkAudio_GetCopyFunction(&f32, &sq), QkAudio_GetCopyFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S16));
  EXPECT_EQ(QkAudio_GetCopyFunction(&dq, &s16), QkAudio_GetCopyFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S16));

  // No kernel: E_NOTIMPL and nothing written, except that 0 frames succeed whatever the formats.
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(QkAudio_Copy(&be16, out.data(), &s24in32, src.data(), 1, 1.0f), E_NOTIMPL);
  EXPECT_EQ(out, Bytes_(16, 0xEE));
  EXPECT_EQ(QkAudio_Copy(&be16, out.data(), &s24in32, src.data(), 0, 1.0f), S_OK);
  // Only the tag differs from s16; the other fields still describe 16-bit samples, so the refusal
  // has to come from the tag.
  WAVEFORMATEX adpcm = s16;
  adpcm.wFormatTag = WAVE_FORMAT_ADPCM;
  EXPECT_EQ(QkAudio_Copy(&s16, out.data(), &adpcm, src.data(), 1, 1.0f), E_NOTIMPL);
  EXPECT_EQ(QkAudio_Copy(&s16, out.data(), &adpcm, src.data(), 0, 1.0f), S_OK);
  // A negative frame count converts nothing.
  EXPECT_EQ(QkAudio_Copy(&f32, out.data(), &s16, src.data(), -1, 1.0f), S_OK);
  // Nothing has been written since the fill with 0xEE, so this comparison also covers the
  // zero-frame calls and the ADPCM call.
  EXPECT_EQ(out, Bytes_(16, 0xEE));
  // The extensible record of the same format selects the same kernel.
  WAVEFORMATEXTENSIBLE ext;
  QkAudio_CopyWfExt(&ext, &s16, QKWFCOPY_EXTENSIBLE);
  EXPECT_EQ(QkAudio_GetCopyFunction(&f32, &ext.Format), QkAudio_GetCopyFunction(&f32, &s16));
}

TEST(CopyBlocks, SaturateAndRestoreTheControlWord) {
  // The routine counts in groups of four, so 5 groups are these 20 samples, and the 16-byte
  // alignment lets the source take the aligned path. At a scale of 32768 the small values become
  // 0.5, 1.5, 2.5 and -2.5 steps, which round to 0, 2, 2 and -2. Of these, 1.5 tells the modes
  // apart: rounding toward zero would give 1.
  alignas(16) float src[20] = {1.0f, -1.0f, 70000.0f, -70000.0f, 1e30f, -1e30f, 0.5f / 32768, 1.5f / 32768,
                               2.5f / 32768, -2.5f / 32768, 0.25f, -0.25f, 0, 0, 0, 0, 1, 1, 1, 1};
  SHORT dst[21];
  const SHORT expect[20] = {32767, -32768, 32767, -32768, 32767, -32768, 0, 2, 2, -2, 8192, -8192, 0, 0, 0, 0,
                            32767, 32767, 32767, 32767};
  const unsigned saved = _mm_getcsr();
  // Bits 0x6000 of the control word select the rounding mode, and both set means toward zero.
  const unsigned towardZero = (saved & ~0x6000u) | 0x6000u;
  for (int aligned = 0; aligned < 2; ++aligned) {
    // Under round-toward-zero the routine still rounds to nearest, and hands the mode back.
    _mm_setcsr(towardZero);
    std::fill(std::begin(dst), std::end(dst), SHORT(0x5555));
    if (aligned) {
      QkAudioCopy_FloatToInt16Blocks(dst, src, 5, 32768.0f);
    } else {
      // An unaligned source takes the plain path, with the same results.
      alignas(16) float shifted[21];
      // Starting one float into a 16-byte aligned array puts the source 4 bytes past a boundary,
      // so it is certain to be unaligned.
      std::copy(std::begin(src), std::end(src), shifted + 1);
      _mm_setcsr(saved);  // the plain path rounds like the rule: under the default mode
      QkAudioCopy_FloatToInt16Blocks(dst, shifted + 1, 5, 32768.0f);
    }
    // The word is read straight after the call, and the saved one is put back before the checks
    // run. Mask 0xE040 covers the rounding bits, flush-to-zero and denormals-are-zero. The
    // exception flags are left out because the conversion itself raises some.
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after & 0xE040u, (aligned ? towardZero : saved) & 0xE040u) << "rounding and flush bits restored";
    EXPECT_TRUE(std::equal(std::begin(expect), std::end(expect), dst)) << "aligned " << aligned;
    // The element after the 20 converted ones must keep its fill value, which shows that the
    // routine stops at the end of the last group.
    EXPECT_EQ(dst[20], SHORT(0x5555));
  }
  QkAudioCopy_FloatToInt16Blocks(dst, src, 0, 32768.0f);
  EXPECT_EQ(dst[0], 32767) << "0 groups write nothing";

  const SHORT ints[8] = {32767, -32768, 1, -1, 0, 16384, -16384, 3};
  float floats[9];
  std::fill(std::begin(floats), std::end(floats), 9.0f);
  _mm_setcsr(towardZero);
  // 3.0517578125e-05 is 1/32768, so with the gain of 0.5 the factor is 1/65536 and 16384 becomes
  // 0.25. A 16-bit integer times a power of two is exact in a float, so the results can be
  // compared for equality.
  QkAudioCopy_Int16ToFloatBlocks(floats + 1, ints, 2, 0.5f * 3.0517578125e-05f);  // unaligned destination
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(after & 0xE040u, towardZero & 0xE040u);
  const float expectF[8] = {32767.0f / 65536, -0.5f, 1.0f / 65536, -1.0f / 65536, 0, 0.25f, -0.25f, 3.0f / 65536};
  EXPECT_TRUE(std::equal(std::begin(expectF), std::end(expectF), floats + 1));
  EXPECT_EQ(floats[0], 9.0f);

  // The earlier names are the same routines.
  SHORT viaOld[4];
  QkAudio_CopyBlockF32ToS16(viaOld, src, 1, 32768.0f);
  EXPECT_TRUE(std::equal(viaOld, viaOld + 4, expect));
  QkAudio_CopyBlockS16ToF32(floats + 1, ints, 1, 0.5f * 3.0517578125e-05f);
  EXPECT_TRUE(std::equal(floats + 1, floats + 5, expectF));
}

// The scope sets round to nearest (and flush-to-zero with denormals-are-zero where accepted) and
// gives every caller's control word back, a word whose low 16 bits are all zero included; flags
// raised inside stay raised.
TEST(CopyBlocks, FloatModeScopeRestoresEveryWord) {
  const unsigned saved = _mm_getcsr();
  const bool daz = QkGetCPUSupport(QKCPU_DAZ) != 0;
  // In order: the default word; round toward zero; round down with both denormal bits set;
  // divide-by-zero unmasked; all exceptions unmasked; and the default with the invalid flag
  // already raised.
  for (unsigned word : {0x1F80u, 0x7F80u, 0x3F80u | 0x8040u, 0x1D80u, 0x0000u, 0x1F80u | 0x01u}) {
    unsigned inside, after;
    _mm_setcsr(word);  // no arithmetic until the caller's word is back: exceptions may be unmasked
    {
      // The inner block ends the scope object's life before the control word is read again, so the
      // second reading shows what its destructor restored.
      QkFloatModeScope scope;
      inside = _mm_getcsr();
    }
    after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(inside & 0x6000u, 0u) << std::hex << word;
    EXPECT_EQ(inside & 0x8040u, daz ? 0x8040u : 0u) << std::hex << word;
    EXPECT_EQ(inside & 0x1F80u, word & 0x1F80u) << "exception masks kept, " << std::hex << word;
    EXPECT_EQ(after, word) << std::hex << word;
  }
  // Clears the six exception flags, so that an inexact flag seen at the end can only have been
  // raised after this point.
  _mm_setcsr(saved & ~0x3Fu);
  {
    QkFloatModeScope scope;
    // volatile makes the division happen at run time; folded by the compiler, it would raise no
    // flag. 1/3 has no finite binary form, so the result is inexact.
    volatile float a = 1.0f, b = 3.0f;
    volatile float c = a / b;  // inexact
    (void)c;
  }
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  // 0xFFC0 leaves out the six flag bits, which may differ; the modes and masks must match the
  // caller's.
  EXPECT_EQ(after & 0xFFC0u, saved & 0xFFC0u);
  EXPECT_NE(after & 0x20u, 0u) << "the inexact flag raised inside stays";
}

TEST(CopySelfTestData, Ramps) {
  struct Case {
    int type;
    DWORD start, count;
    Bytes_ expect;
  };
  // The start counts up from the type's lowest value: for type 17, 65534 gives -32768 + 65534 =
  // 32766, then 32767, then a wrap to -32768. For type 49, 300 would give 172 and is clamped to
  // 127 before the ramp wraps to -128. The 24-bit ramp does not wrap but stays at 8388607.
  const Case cases[] = {
      {16, 0, 3, {0x00, 0x01, 0x02}},
      {16, 254, 4, {0xFE, 0xFF, 0x00, 0x01}},  // steps modulo 256
      {49, 300, 2, {0x7F, 0x80}},               // starts clamped to 127, then wraps
      {17, 65534, 3, CaseInt(17, {32766, 32767, -32768})},
      {64, 32768, 2, {0x00, 0x00, 0x00, 0x01}},
      {18, 16777214, 3, CaseInt(18, {8388606, 8388607, 8388607})},  // each 24-bit value clamped
      {65, 0, 1, {0x80, 0x00, 0x00}},
      {48, 1, 2, CaseInt(48, {-8388607, -8388606})},
  };
  for (const Case& c : cases) {
    Bytes_ buf(c.expect.size() + 4, 0xEE);
    EXPECT_EQ(QkAudioCopy_MakeTestRamp(QKSAMPLETYPE(c.type), c.start, buf.data(), c.count), c.count) << c.type;
    EXPECT_EQ(Bytes_(buf.begin(), buf.begin() + c.expect.size()), c.expect) << "type " << c.type;
    EXPECT_EQ(buf.back(), 0xEE);
  }
  // The float types 32 and 33 are refused in the same way as codes that name no type: the returned
  // count is 0 and the buffer is left alone.
  for (int t : {0, 20, 32, 33, 67, 128}) {
    uint8_t b[8] = {0xEE};
    EXPECT_EQ(QkAudioCopy_MakeTestRamp(QKSAMPLETYPE(t), 0, b, 1), 0u) << t;
    EXPECT_EQ(b[0], 0xEE);
  }
}

TEST(CopySelfTestData, RoundReference) {
  // Offset 0.5: odd values rise by one, even values stay, the top value saturates; the float
  // samples move by half an integer step and stay within +-1.0.
  Bytes_ u8 = {0xFF, 0xFE, 0x01, 0x00};
  Bytes_ f = CaseReal(32, {0.9921875, -1.0, 1.0, 0.0});
  QkAudioCopy_OffsetTestBuffers(u8.data(), QKSAMPLETYPE_U8, f.data(), QKSAMPLETYPE_F32, 4, 0.5);
  EXPECT_EQ(u8, (Bytes_{0xFF, 0xFE, 0x02, 0x00}));
  EXPECT_EQ(f, CaseReal(32, {0.99609375, -0.99609375, 1.0, 0.00390625}));
  Bytes_ back(4);
  // 0.99609375 is 127.5 steps of 1/128. It rounds to 128 and saturates at 127, which is 0xFF, the
  // same value the reference rounding left in u8[0].
  QkAudio_GetCopyFunction2(QKSAMPLETYPE_U8, QKSAMPLETYPE_F32)(back.data(), f.data(), 1, 1.0f);
  EXPECT_EQ(back[0], 0xFF);

  // Other offsets round each value + offset to nearest, ties to the even neighbour.
  struct Case {
    double offset;
    std::initializer_list<int64_t> in, out;
  } cases[] = {
      {0.5, {2, 3, -3, 32767, -32768}, {2, 4, -2, 32767, -32768}},
      {-0.5, {2, 3, -3, -32768}, {2, 2, -4, -32768}},
      {1.5, {2, 3, -2}, {4, 4, 0}},
      {0.25, {2, 3}, {2, 3}},
      {0.75, {2, 3}, {3, 4}},
      {-0.75, {2, 3}, {1, 2}},
      {-2.25, {2, 3}, {0, 1}},
      {100000.0, {0, -5}, {32767, 32767}},
      {-100000.0, {0}, {-32768}},
  };
  // With -2.25, the inputs 2 and 3 become -0.25 and 0.75 and round to 0 and 1. With 1.5, they
  // become 3.5 and 4.5, both ties that go to 4.
  for (const Case& c : cases) {
    Bytes_ v = CaseInt(17, c.in);
    Bytes_ d = CaseReal(33, std::vector<double>(c.in.size(), 0.0));
    QkAudioCopy_RoundReference(v.data(), QKSAMPLETYPE_S16, d.data(), QKSAMPLETYPE_F64, DWORD(c.in.size()), c.offset);
    EXPECT_EQ(v, CaseInt(17, c.out)) << "offset " << c.offset;
    // The float samples start at 0.0, so the first one ends up holding the shift alone: offset * 2
    // / 65536 for a 16-bit type. Offset 0.5 gives 1/65536, and 100000 would give about 3.05 and is
    // clamped to 1.0.
    EXPECT_EQ(DecodeFloat(33, d.data()), std::clamp(c.offset * 2 / 65536, -1.0, 1.0)) << "offset " << c.offset;
  }
  // 32-bit types divide by 2^32 - 1; 24-in-32 counts as 24 bits.
  Bytes_ d32 = CaseReal(33, {0.0}), w48 = CaseInt(48, {8388607, 1});
  // The first word is already the 24-bit maximum, so adding 1 leaves it at 8388607 while the float
  // still moves by 2/2^24. The second call starts 4 bytes on, at the next word, and takes it from
  // 1 to 2.
  QkAudioCopy_RoundReference(w48.data(), QKSAMPLETYPE_S24IN32, d32.data(), QKSAMPLETYPE_F64, 1, 1.0);
  EXPECT_EQ(d32, CaseReal(33, {2.0 / 16777216}));
  QkAudioCopy_RoundReference(w48.data() + 4, QKSAMPLETYPE_S24IN32, d32.data(), QKSAMPLETYPE_F64, 1, 1.0);
  EXPECT_EQ(w48, CaseInt(48, {8388607, 2}));
  Bytes_ d19 = CaseReal(33, {0.0}), i19 = CaseInt(19, {2147483647});
  QkAudioCopy_RoundReference(i19.data(), QKSAMPLETYPE_S32, d19.data(), QKSAMPLETYPE_F64, 1, 0.5);
  EXPECT_EQ(d19, CaseReal(33, {1.0 / 4294967295.0}));
  EXPECT_EQ(i19, CaseInt(19, {2147483647}));
}

// The self test's walk: ramp, to float, reference rounding by half a step, back, compare. Correct
// kernels give back exactly the reference-rounded integers, at every processor level.
TEST(CopySelfTestData, RoundTripThroughFloat) {
  // The 32-bit integer types 19 and 66 are not in the list: a float carries 24 significant bits,
  // so their values could not all come back exactly through type 32.
  const std::pair<int, int> nodes[] = {{16, 32}, {49, 32}, {17, 32}, {64, 32}, {18, 32}, {65, 32}, {48, 32},
                                       {16, 33}, {49, 33}, {17, 33}, {64, 33}, {18, 33}, {65, 33}, {48, 33}};
  for (int level : {kPlain, kFull}) {
    SetLevel(level);
    for (auto [it, ft] : nodes) {
      const QkAudioCopyFn toFloat = QkAudio_GetCopyFunction2(QKSAMPLETYPE(ft), QKSAMPLETYPE(it));
      const QkAudioCopyFn back = QkAudio_GetCopyFunction2(QKSAMPLETYPE(it), QKSAMPLETYPE(ft));
      const DWORD values = Bits(it) == 24 ? 16777216u : (1u << Bits(it));
      const DWORD chunk = std::min<DWORD>(values, 65536);
      Bytes_ a(chunk * Bytes(it)), b(chunk * Bytes(it)), f(chunk * Bytes(ft));
      // All values of the 8- and 16-bit types; the ends and the middle of the 24-bit ones.
      std::vector<DWORD> starts;
      // The 8- and 16-bit types fit in one chunk, so they start only at 0. A 24-bit type has 256
      // chunks of 65536, of which those starting at 0, 8388608 and 16711680 are kept.
      for (DWORD s = 0; s < values; s += chunk)
        if (values <= 65536 || s == 0 || s == values / 2 || s + chunk >= values) starts.push_back(s);
      for (DWORD start : starts) {
        ASSERT_EQ(QkAudioCopy_MakeTestRamp(QKSAMPLETYPE(it), start, a.data(), chunk), chunk);
        toFloat(f.data(), a.data(), LONG(chunk), 1.0f);
        // This call changes both buffers: a becomes the expected result and f the input for the
        // way back, so it must stand between the two conversions. For the 16-bit value 3, a
        // becomes 4 and f moves to 3.5 steps, which the return kernel must also round to 4.
        QkAudioCopy_RoundReference(a.data(), QKSAMPLETYPE(it), f.data(), QKSAMPLETYPE(ft), chunk, 0.5);
        back(b.data(), f.data(), LONG(chunk), 1.0f);
        ASSERT_EQ(a, b) << it << " through " << ft << " at " << LevelName(level) << ", start " << start;
      }
    }
  }
  SetLevel(kFull);
}

// Signal primitives: status codes, the FFTs against numpy (complex single precision within 1e-5 of
// the largest term, real double precision in the packed layout within 1e-12), round trips under
// every normalisation flag, refusals, and the small loops.

#include "audio/dsp/qkperf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/qkneighbours.h"
#include "dsp_support.h"

namespace {

// Gives 0 for an empty vector. A NaN element is passed over, because std::max(m, NaN) keeps m, so
// a NaN in the data does not show in the result.
double MaxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

// Pins the mapping from status to result code through both entry points. A status of zero or above
// is added to 0x0004E600 (20 is 0x14, giving 0x0004E614). A small negative one adds its magnitude
// to 0x8004E600 (-17 gives 0x8004E611), and -256 carries into 0x8004E700. The rows for -9999 and
// -9998 do not follow that sum and have to be kept as separate cases.
TEST(QkPerf, StatusCodes) {
  struct {
    int status;
    uint32_t code;
  } table[] = {{0, 0x0004E600}, {20, 0x0004E614}, {3, 0x0004E603}, {-8, 0x8004E608}, {-17, 0x8004E611},
               {-255, 0x8004E6FF}, {-9999, 0x8004E6FF}, {-9998, 0x8004E700}, {-256, 0x8004E700}};
  // The casts to uint32_t matter: HRESULT is a signed 32-bit type, so codes from 0x80000000 up
  // would be negative when compared with the table.
  for (const auto& t : table) {
    EXPECT_EQ(uint32_t(QkPerfMapStatus(t.status)), t.code) << t.status;
    EXPECT_EQ(uint32_t(QkPerfStatusToHRESULT(t.status)), t.code) << t.status;
  }
  EXPECT_EQ(QkPerf_Initialize(), QKPERF_S_OK);
  for (int h = 0; h < 3; ++h) EXPECT_EQ(QkPerfMapHintAlgorithm(QkPerfHintAlgorithm(h)), h);
}

// Orders 0 to 11, each normalisation flag: forward against numpy.fft.fft, inverse brings the
// input back; in place and out of place, with and without a work buffer.
TEST(QkPerf, ComplexFFTMatchesNumpy) {
  std::vector<std::string> lines;
  std::vector<std::vector<double>> inputs;
  for (int order = 0; order <= 11; ++order) {
    // 2u << order is twice the transform length, as real and imaginary parts alternate: order 3
    // gives 16 values for 8 complex points.
    inputs.push_back(qkdsptest::Noise(2u << order, 100 + order));
    std::string line = "c";
    // Each value is rounded to float before it is printed, so numpy transforms exactly the numbers
    // the single precision FFT receives. Otherwise the input rounding would count as transform
    // error.
    for (double v : inputs.back()) line += " " + qkdsptest::Text(double(float(v)));
    lines.push_back(line);
  }
  const auto rows = qkdsptest::Reference("fft", lines);
  // Fatal, because the rows are indexed by order below.
  ASSERT_EQ(rows.size(), inputs.size());
  for (int order = 0; order <= 11; ++order) {
    const size_t n = size_t(1) << order;
    const std::vector<float> in(inputs[order].begin(), inputs[order].end());
    const auto ref = qkdsptest::Numbers(rows[order]);
    // Errors are judged against the largest term of the spectrum, since small bins carry rounding
    // error from the large ones.
    const double big = MaxAbs(ref);
    for (int flag : {QKPERF_FFT_NODIV_BY_ANY, QKPERF_FFT_DIV_FWD_BY_N, QKPERF_FFT_DIV_INV_BY_N, QKPERF_FFT_DIV_BY_SQRTN}) {
      SCOPED_TRACE(testing::Message() << "order " << order << " flag " << flag);
      void* plan = nullptr;
      ASSERT_EQ(QkPerfsFFTInitAlloc_C_32fc(&plan, order, flag, QkPerfAlgHintNone), QKPERF_S_OK);
      int size = -1;
      ASSERT_EQ(QkPerfsFFTGetBufSize_C_32fc(plan, &size), QKPERF_S_OK);
      // At least one byte, even if the plan reports a size of 0: data() of an empty vector may be
      // null, and the call would then take the path without a work buffer.
      std::vector<uint8_t> work(size_t(std::max(size, 1)));
      // The reference is unscaled, so the test applies the flag's forward factor itself. For order
      // 4 (n = 16) that is 1/16, 1/4 for the square root flag, and 1 for the two flags that leave
      // the forward direction alone.
      const double fwdScale = flag == QKPERF_FFT_DIV_FWD_BY_N ? 1.0 / double(n)
                              : flag == QKPERF_FFT_DIV_BY_SQRTN ? 1.0 / std::sqrt(double(n)) : 1.0;
      std::vector<float> out(2 * n), inPlace(in);
      ASSERT_EQ(QkPerfsFFTFwd_CToC_32fc(in.data(), out.data(), plan, nullptr), QKPERF_S_OK);
      ASSERT_EQ(QkPerfsFFTFwd_CToC_32fc(inPlace.data(), inPlace.data(), plan, work.data()), QKPERF_S_OK);
      double worst = 0;
      for (size_t i = 0; i < 2 * n; ++i) {
        worst = std::max(worst, std::fabs(out[i] - ref[i] * fwdScale));
        // Exact equality on purpose: neither the work buffer nor working in place may change a
        // value.
        EXPECT_EQ(out[i], inPlace[i]);
      }
      EXPECT_LE(worst, 1e-5 * big * fwdScale);
      std::vector<float> back(2 * n);
      ASSERT_EQ(QkPerfsFFTInv_CToC_32fc(out.data(), back.data(), plan, work.data()), QKPERF_S_OK);
      // Without any division, forward then inverse multiplies the input by n. The other flags
      // divide by n in total, at once or as two factors of 1/sqrt(n), so the input itself returns.
      const double roundTrip = flag == QKPERF_FFT_NODIV_BY_ANY ? double(n) : 1.0;
      for (size_t i = 0; i < 2 * n; ++i) EXPECT_NEAR(back[i], in[i] * roundTrip, 1e-5 * roundTrip) << i;
      EXPECT_EQ(QkPerfsFFTFree_C_32fc(plan), QKPERF_S_OK);
    }
  }
}

// The real transform's packed layout: X0, X(N/2), then re, im of X1 .. X(N/2 - 1); back again.
TEST(QkPerf, RealFFTPackedMatchesNumpy) {
  std::vector<std::string> lines;
  std::vector<std::vector<double>> inputs;
  for (int order = 0; order <= 12; ++order) {
    inputs.push_back(qkdsptest::Noise(size_t(1) << order, 200 + order));
    std::string line = "r";
    for (double v : inputs.back()) line += " " + qkdsptest::Text(v);
    lines.push_back(line);
  }
  const auto rows = qkdsptest::Reference("fft", lines);
  ASSERT_EQ(rows.size(), inputs.size());
  for (int order = 0; order <= 12; ++order) {
    const size_t n = size_t(1) << order;
    const auto ref = qkdsptest::Numbers(rows[order]);
    // The packed form needs no more room than the input, because X0 and X(N/2) of a real signal
    // have no imaginary part. For n = 8: X0, X4, then three pairs for X1 to X3, which makes 8
    // doubles.
    ASSERT_EQ(ref.size(), n);
    const double big = MaxAbs(ref);
    // The flag that divides the forward transform by n is not in this list, and the scale s below
    // knows only the square root case. Adding that flag means extending s as well.
    for (int flag : {QKPERF_FFT_NODIV_BY_ANY, QKPERF_FFT_DIV_INV_BY_N, QKPERF_FFT_DIV_BY_SQRTN}) {
      SCOPED_TRACE(testing::Message() << "order " << order << " flag " << flag);
      void* plan = nullptr;
      ASSERT_EQ(QkPerfsFFTInitAlloc_R_64f(&plan, order, flag, QkPerfAlgHintAccurate), QKPERF_S_OK);
      int size = -1;
      ASSERT_EQ(QkPerfsFFTGetBufSize_R_64f(plan, &size), QKPERF_S_OK);
      std::vector<uint8_t> work(size_t(std::max(size, 1)));
      const double s = flag == QKPERF_FFT_DIV_BY_SQRTN ? 1.0 / std::sqrt(double(n)) : 1.0;
      std::vector<double> data(inputs[order]);
      ASSERT_EQ(QkPerfsFFTFwd_RToPerm_64f_I(data.data(), plan, work.data()), QKPERF_S_OK);
      for (size_t i = 0; i < n; ++i) EXPECT_NEAR(data[i], ref[i] * s, 1e-12 * big) << i;
      // Undoes the transform in the same array, so data must still hold the spectrum here. Odd
      // orders pass no work buffer and even orders pass one, which covers both paths.
      ASSERT_EQ(QkPerfsFFTInv_PermToR_64f_I(data.data(), plan, order % 2 ? nullptr : work.data()), QKPERF_S_OK);
      const double roundTrip = flag == QKPERF_FFT_NODIV_BY_ANY ? double(n) : 1.0;
      for (size_t i = 0; i < n; ++i) EXPECT_NEAR(data[i], inputs[order][i] * roundTrip, 1e-12 * roundTrip * big) << i;
      EXPECT_EQ(QkPerfsFFTFree_R_64f(plan), QKPERF_S_OK);
    }
  }
}

// Each refused call has one fault with its other arguments valid, so the code returned can be
// traced to that fault.
TEST(QkPerf, FFTRefusals) {
  // Starts as a non-null value so that the check after the first refusal shows that a failed setup
  // resets the caller's pointer to null.
  void* plan = reinterpret_cast<void*>(1);
  const HRESULT orderErr = QkPerfMapStatus(QKPERF_STS_FFT_ORDER_ERR);
  EXPECT_EQ(QkPerfsFFTInitAlloc_C_32fc(&plan, -1, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone), orderErr);
  EXPECT_EQ(plan, nullptr);
  EXPECT_EQ(QkPerfsFFTInitAlloc_R_64f(&plan, QKPERF_FFT_MAX_ORDER + 1, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone),
            orderErr);
  for (int flag : {0, 3, 16, -1})
    EXPECT_EQ(QkPerfsFFTInitAlloc_C_32fc(&plan, 4, flag, QkPerfAlgHintNone),
              QkPerfMapStatus(QKPERF_STS_FFT_FLAG_ERR)) << flag;
  // The hints run from 0 to 2, so 3 is the first value past them. It is reported as a bad
  // argument, not as a flag error.
  EXPECT_EQ(QkPerfsFFTInitAlloc_C_32fc(&plan, 4, QKPERF_FFT_NODIV_BY_ANY, QkPerfHintAlgorithm(3)),
            QkPerfMapStatus(QKPERF_STS_BAD_ARG_ERR));
  const HRESULT nullErr = QkPerfMapStatus(QKPERF_STS_NULL_PTR_ERR);
  EXPECT_EQ(QkPerfsFFTInitAlloc_C_32fc(nullptr, 4, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone), nullErr);

  void* c = nullptr;
  void* r = nullptr;
  // Both plans have order 4, so the mismatches below come from the kind of plan and not from its
  // length.
  ASSERT_EQ(QkPerfsFFTInitAlloc_C_32fc(&c, 4, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintFast), QKPERF_S_OK);
  ASSERT_EQ(QkPerfsFFTInitAlloc_R_64f(&r, 4, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintFast), QKPERF_S_OK);
  const HRESULT mismatch = QkPerfMapStatus(QKPERF_STS_CONTEXT_MATCH_ERR);
  double d[32] = {};
  int size = 0;
  EXPECT_EQ(QkPerfsFFTFwd_CToC_32fc(d, d, r, nullptr), mismatch);
  EXPECT_EQ(QkPerfsFFTFwd_RToPerm_64f_I(d, c, nullptr), mismatch);
  EXPECT_EQ(QkPerfsFFTGetBufSize_R_64f(c, &size), mismatch);
  // A refused free must leave the plan intact: r is passed again below and is released by its
  // proper function at the end.
  EXPECT_EQ(QkPerfsFFTFree_C_32fc(r), mismatch);
  EXPECT_EQ(QkPerfsFFTFwd_CToC_32fc(nullptr, d, c, nullptr), nullErr);
  EXPECT_EQ(QkPerfsFFTInv_PermToR_64f_I(nullptr, r, nullptr), nullErr);
  EXPECT_EQ(QkPerfsFFTFwd_CToC_32fc(d, d, nullptr, nullptr), nullErr);
  EXPECT_EQ(QkPerfsFFTGetBufSize_C_32fc(c, nullptr), nullErr);
  EXPECT_EQ(QkPerfsFFTFree_R_64f(nullptr), nullErr);
  EXPECT_EQ(QkPerfsFFTFree_C_32fc(c), QKPERF_S_OK);
  EXPECT_EQ(QkPerfsFFTFree_R_64f(r), QKPERF_S_OK);
}

// Plans of one length share tables made once: threads that set up and run the same
// lengths at once get the same results.
TEST(QkPerf, TablesAreSharedAcrossThreads) {
  // 2 * 512 floats are 512 complex points, which is the order 9 used by the threads.
  const auto input = qkdsptest::Noise(2 * 512, 9);
  const std::vector<float> in(input.begin(), input.end());
  // Zero-filled, so a thread that returns early on a failed setup leaves a row of zeros that the
  // checks after the join can detect.
  std::vector<std::vector<float>> results(6, std::vector<float>(in.size()));
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it. Each thread writes its own row of
  // results, so no lock is needed.
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      void* plan = nullptr;
      void* real = nullptr;
      if (QkPerfsFFTInitAlloc_C_32fc(&plan, 9, QKPERF_FFT_DIV_FWD_BY_N, QkPerfAlgHintNone) != QKPERF_S_OK) return;
      // The real plan is set up and freed but not run, so it adds load to the concurrent setup
      // alone.
      if (QkPerfsFFTInitAlloc_R_64f(&real, 10, QKPERF_FFT_DIV_FWD_BY_N, QkPerfAlgHintNone) != QKPERF_S_OK) return;
      QkPerfsFFTFwd_CToC_32fc(in.data(), results[t].data(), plan, nullptr);
      QkPerfsFFTFree_C_32fc(plan);
      QkPerfsFFTFree_R_64f(real);
    });
  for (auto& th : threads) th.join();
  for (size_t t = 1; t < results.size(); ++t) EXPECT_EQ(results[t], results[0]) << t;
  // If every thread had failed, the rows would all be zero and still equal each other; this check
  // catches that.
  EXPECT_NE(MaxAbs(std::vector<double>(results[0].begin(), results[0].end())), 0);
}

// Arrays off the 16-byte grid (as a host's may lie), with a work buffer or none, in place or
// not: the same bits as aligned arrays.
TEST(QkPerf, FFTsOfUnalignedArrays) {
  // 2048 values serve both plans: 1024 complex points for order 10, or 2048 real ones for order
  // 11.
  const auto noise = qkdsptest::Noise(2048, 12);
  void* complexPlan = nullptr;
  void* realPlan = nullptr;
  ASSERT_EQ(QkPerfsFFTInitAlloc_C_32fc(&complexPlan, 10, QKPERF_FFT_DIV_INV_BY_N, QkPerfAlgHintNone), QKPERF_S_OK);
  ASSERT_EQ(QkPerfsFFTInitAlloc_R_64f(&realPlan, 11, QKPERF_FFT_DIV_BY_SQRTN, QkPerfAlgHintNone), QKPERF_S_OK);
  int complexWork = 0, realWork = 0;
  ASSERT_EQ(QkPerfsFFTGetBufSize_C_32fc(complexPlan, &complexWork), QKPERF_S_OK);
  ASSERT_EQ(QkPerfsFFTGetBufSize_R_64f(realPlan, &realWork), QKPERF_S_OK);
  // Sized for the larger need of the two plans, plus 8 bytes so that the buffer can be passed 4 or
  // 8 bytes in and still be long enough.
  std::vector<uint8_t> work(size_t(std::max(complexWork, realWork)) + 8);
  // The same noise is fed to the inverse as if it were a spectrum. That is enough here, as runs
  // are compared with each other and not with a reference.
  for (bool inverse : {false, true}) {
    SCOPED_TRACE(inverse ? "inverse" : "forward");
    auto complexRun = [&](const float* src, float* dst, uint8_t* buffer) {
      return inverse ? QkPerfsFFTInv_CToC_32fc(src, dst, complexPlan, buffer)
                     : QkPerfsFFTFwd_CToC_32fc(src, dst, complexPlan, buffer);
    };
    auto realRun = [&](double* data, uint8_t* buffer) {
      return inverse ? QkPerfsFFTInv_PermToR_64f_I(data, realPlan, buffer)
                     : QkPerfsFFTFwd_RToPerm_64f_I(data, realPlan, buffer);
    };
    // Aligned (vector storage), then a complex array 8 bytes off the grid: its source, its
    // destination, both in place.
    const std::vector<float> src(noise.begin(), noise.end());
    std::vector<float> want(2048), out(2048), space(2048 + 2);
    // Two floats are one complex value, 8 bytes, so the samples keep their natural alignment but
    // miss the 16-byte grid.
    float* off = space.data() + 2;
    ASSERT_EQ(complexRun(src.data(), want.data(), nullptr), QKPERF_S_OK);
    std::copy(src.begin(), src.end(), off);
    ASSERT_EQ(complexRun(off, out.data(), nullptr), QKPERF_S_OK);
    EXPECT_EQ(out, want);
    ASSERT_EQ(complexRun(src.data(), off, work.data() + 4), QKPERF_S_OK);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), off));
    // The source has to be copied in again, because the run before left its output in this array.
    std::copy(src.begin(), src.end(), off);
    ASSERT_EQ(complexRun(off, off, work.data() + 4), QKPERF_S_OK);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), off));
    std::vector<double> aligned(noise.begin(), noise.end());
    ASSERT_EQ(realRun(aligned.data(), nullptr), QKPERF_S_OK);
    // One extra double, so that 2048 values fit when they start 8 bytes in.
    std::vector<double> shifted(2049);
    std::copy(noise.begin(), noise.end(), shifted.begin() + 1);
    ASSERT_EQ(realRun(shifted.data() + 1, work.data() + 8), QKPERF_S_OK);
    EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), shifted.begin() + 1));
  }
  EXPECT_EQ(QkPerfsFFTFree_C_32fc(complexPlan), QKPERF_S_OK);
  EXPECT_EQ(QkPerfsFFTFree_R_64f(realPlan), QKPERF_S_OK);
}

// Checks the small loops on values worked out by hand, together with their null, size and range
// handling.
TEST(QkPerf, VectorLoops) {
  const float src[6] = {0, 1, 2, 3, 4, 5};  // L0 R0 L1 R1 L2 R2
  float left[3] = {}, right[3] = {};
  float* dst[2] = {left, right};
  EXPECT_EQ(QkPerfsDeinterleave_32f(src, 2, 3, dst), S_OK);
  EXPECT_EQ(std::vector<float>(left, left + 3), (std::vector<float>{0, 2, 4}));
  EXPECT_EQ(std::vector<float>(right, right + 3), (std::vector<float>{1, 3, 5}));
  // With no channels or no frames there is nothing to do, and the call succeeds even with null
  // pointers. A null channel pointer is an error once there are frames to write.
  EXPECT_EQ(QkPerfsDeinterleave_32f(nullptr, 0, 3, nullptr), S_OK);
  EXPECT_EQ(QkPerfsDeinterleave_32f(src, 2, 0, nullptr), S_OK);
  float* missing[2] = {left, nullptr};
  EXPECT_EQ(QkPerfsDeinterleave_32f(src, 2, 3, missing), E_POINTER);

  double a[4] = {1, 2, 3, -4}, b[4] = {5, 6, 0, 1};
  // The product lands in the second array: 5 - 12 = -7 and 6 + 10 = 16, then 4 + 3j. The first
  // array stays as it was, which the conjugate below relies on.
  EXPECT_EQ(QkPerfsMul_64fc_I(a, b, 2), QKPERF_S_OK);  // (1+2j)(5+6j), (3-4j)(1j)
  EXPECT_EQ(std::vector<double>(b, b + 4), (std::vector<double>{-7, 16, 4, 3}));
  EXPECT_EQ(QkPerfsConj_64fc_I(a, 2), QKPERF_S_OK);
  EXPECT_EQ(std::vector<double>(a, a + 4), (std::vector<double>{1, -2, 3, 4}));

  const float sq[3] = {4, 2.25f, -1};
  float root[3];
  // A length of 2 stops short of the negative element, so there is no warning yet.
  EXPECT_EQ(QkPerfsSqrt_32f(sq, root, 2), QKPERF_S_OK);
  EXPECT_EQ(root[1], 1.5f);
  EXPECT_EQ(QkPerfsSqrt_32f(sq, root, 3), QkPerfMapStatus(QKPERF_STS_SQRT_NEG_ARG));  // a warning: success
  EXPECT_TRUE(std::isnan(root[2]));

  float lo, hi;
  double dlo, dhi;
  const double dv[4] = {3, -7, 11, 0};
  EXPECT_EQ(QkPerfsMinMax_32f(sq, 3, &lo, &hi), QKPERF_S_OK);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, 4);
  EXPECT_EQ(QkPerfsMinMax_64f(dv, 4, &dlo, &dhi), QKPERF_S_OK);
  EXPECT_EQ(dlo, -7);
  EXPECT_EQ(dhi, 11);
  const HRESULT sizeErr = QkPerfMapStatus(QKPERF_STS_SIZE_ERR), nullErr = QkPerfMapStatus(QKPERF_STS_NULL_PTR_ERR);
  // A length of 0 is a size error here, unlike in the deinterleave, since an empty array has no
  // extremes.
  EXPECT_EQ(QkPerfsMinMax_64f(dv, 0, &dlo, &dhi), sizeErr);
  EXPECT_EQ(QkPerfsMinMax_32f(sq, 3, nullptr, &hi), nullErr);
  EXPECT_EQ(QkPerfsSqrt_32f(sq, nullptr, 3), nullErr);
  EXPECT_EQ(QkPerfsConj_64fc_I(a, -1), sizeErr);
  EXPECT_EQ(QkPerfsMul_64fc_I(nullptr, b, 2), nullErr);

  // Uniform values in [low, high), the same for the same seed, which moves on.
  std::vector<float> r1(1000), r2(1000);
  unsigned s1 = 42, s2 = 42;
  EXPECT_EQ(QkPerfsRandUniform_Direct_32f(r1.data(), 1000, -2, 3, &s1), QKPERF_S_OK);
  EXPECT_EQ(QkPerfsRandUniform_Direct_32f(r2.data(), 1000, -2, 3, &s2), QKPERF_S_OK);
  EXPECT_EQ(r1, r2);
  // The seed is updated through the pointer, so a later call with the same variable carries on
  // from there.
  EXPECT_NE(s1, 42u);
  double mean = 0;
  for (float v : r1) {
    EXPECT_GE(v, -2);
    EXPECT_LT(v, 3);
    mean += v / 1000;
  }
  // The expected mean is (-2 + 3) / 2 = 0.5. The deviation of one value is 5 / sqrt(12), about
  // 1.44, so about 0.046 for the mean of 1000, and 0.2 leaves more than four times that.
  EXPECT_NEAR(mean, 0.5, 0.2);
  EXPECT_EQ(QkPerfsRandUniform_Direct_32f(r1.data(), 10, 0, 1, nullptr), nullErr);

  uint8_t* p8 = QkPerfsMalloc_8u(100);
  float* p32 = QkPerfsMalloc_32f(100);
  ASSERT_NE(p8, nullptr);
  ASSERT_NE(p32, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p8) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p32) % 64, 0u);
  QkPerfsFree(p8);
  QkPerfsFree(p32);
  QkPerfsFree(nullptr);
  // A count of zero or less gives null, so null from these calls does not always mean that memory
  // ran out.
  EXPECT_EQ(QkPerfsMalloc_8u(0), nullptr);
  EXPECT_EQ(QkPerfsMalloc_32f(-5), nullptr);
  const uint64_t t0 = QkPerfGetCpuClocks();
  // Strictly greater: two reads in a row must not give the same count.
  EXPECT_GT(QkPerfGetCpuClocks(), t0);
}

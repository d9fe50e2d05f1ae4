// Row kernels of the 8-bit compositing paths, each a plain form and vector forms behind one
// dispatch that follows the allowed mask (qkcpu::VectorLevel(): plain, SSE2, AVX2 and up). Every
// vector form gives the plain form's bytes. Internal to compositing; the tests reach them to
// compare the forms.
#pragma once
#include <cstdint>

#include "base/qkapi.h"

namespace qk::composite::rows {

// Premultiplied source-over at an 8-bit opacity o8 (0..255) of n BGRA pixels, in place on dst:
// with A = (sa x o8 + 127) / 255, each colour channel becomes (min(s, sa) x o8 + 127) / 255 +
// (d x (255 - A) + 127) / 255 and alpha (da x (255 - A) + 127) / 255 + A.
using OverOpacityFn = void (*)(BYTE* dst, const BYTE* src, int n, int o8);

// Bilinear samples of n BGRA pixels between a top and a bottom source row: pixel i reads columns
// c[i] and c2[i] at the column fraction fx[i] and the row fraction fy (both 0..16383). With ix =
// 16384 - fx and iy = 16384 - fy the four weights are (ix iy) >> 14, (fx iy) >> 14, (ix fy) >> 14 and
// (fx fy) >> 14 (top left, top right, bottom left, bottom right), and each channel the weighted sum
// shifted right by 14.
using BilinearSamplesFn = void (*)(const BYTE* top, const BYTE* bottom, const int32_t* c, const int32_t* c2,
                                   const int32_t* fx, int fy, BYTE* out, int n);

void OverOpacityPlain(BYTE* dst, const BYTE* src, int n, int o8);
void BilinearSamplesPlain(const BYTE* top, const BYTE* bottom, const int32_t* c, const int32_t* c2, const int32_t* fx,
                          int fy, BYTE* out, int n);

// The forms the allowed mask chooses now.
OverOpacityFn OverOpacity();
BilinearSamplesFn BilinearSamples();

}  // namespace qk::composite::rows

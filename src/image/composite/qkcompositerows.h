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

void OverOpacityPlain(BYTE* dst, const BYTE* src, int n, int o8);

// The form the allowed mask chooses now.
OverOpacityFn OverOpacity();

}  // namespace qk::composite::rows

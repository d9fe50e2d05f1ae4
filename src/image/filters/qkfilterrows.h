// Row kernels of the 8-bit filters, each a plain form and vector forms behind one dispatch that
// follows the allowed mask (qkcpu::VectorLevel(): plain, SSE2, AVX2 and up). Every vector form
// gives the plain form's bytes. Internal to the filters; the tests reach them to compare the forms.
#pragma once
#include <cstdint>

#include "base/qkapi.h"

namespace qk::filterrows {

// One row of the fixed 3 x 3 blur (1 2 1 / 2 4 2 / 1 2 1, the sum shifted right by 4) of width
// BGRA pixels from the rows above, at and below it, the first and last columns standing in for
// their missing neighbours. scratch holds 4 x width 16-bit values (the vector forms' column sums).
using Blur3x3RowFn = void (*)(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width,
                              uint16_t* scratch);

void Blur3x3RowPlain(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width, uint16_t* scratch);

// The form the allowed mask chooses now.
Blur3x3RowFn Blur3x3Row();

}  // namespace qk::filterrows

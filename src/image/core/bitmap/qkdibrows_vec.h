// Vector forms of the hottest row bodies; each gives exactly the plain body's bytes.
#pragma once
#include "image/core/bitmap/qkdibrows.h"

namespace qk::dibrows::vec {
void FloatToBgra8Sse2(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToBgra8Avx2(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToFloatSse2(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToFloatAvx2(const BYTE*, BYTE*, int, int, const RowContext&);
void Rgb24ToBgra8Ssse3(const BYTE*, BYTE*, int, int, const RowContext&);
void Rgb24ToBgra8Avx2(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToRgb24Ssse3(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToRgb24Avx2(const BYTE*, BYTE*, int, int, const RowContext&);
}  // namespace qk::dibrows::vec

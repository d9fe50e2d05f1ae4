// The vector intrinsics, for every kernel of this folder (in a unity batch, the first file to
// include them decides for the batch). GCC 12's AVX-512 intrinsics that take an unspecified
// pass-through vector build it with _mm512_undefined_*, which initialise a variable with itself,
// and C++'s -Wall then reports that variable as used uninitialised wherever such an intrinsic is
// inlined. The report is located in the intrinsic headers and is silenced there alone.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

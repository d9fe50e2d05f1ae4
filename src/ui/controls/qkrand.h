// A shift-register pseudo-random generator (R250: 250 words of 32 bits, combined by exclusive-or
// with a lag of 103), seeded from the C runtime's generator. The record's layout is part of the
// interface: callers step an open record themselves or through QkRand_Next / QkRand_NextDouble.
#pragma once
#include <cstddef>

#include "base/qkapi.h"

struct tQKRAND {
  int index;             // the word that the next step produces, 0..249
  int lagIndex;          // the word combined with it, always 103 ahead of index (modulo 250)
  BYTE successor[250];   // entry k holds (k + 1) modulo 250
  BYTE padding[2];
  DWORD words[250];      // the shift register
};
static_assert(sizeof(tQKRAND) == 1260);
static_assert(offsetof(tQKRAND, successor) == 8 && offsetof(tQKRAND, words) == 260);

// A zero-filled record seeded with the seed; null when the allocation fails. Free with QkRand_Free.
QK_API tQKRAND* QkRand_Create(DWORD seed);
// Restarts the record's stream for the seed. Re-seeds the C runtime's generator (qk::CrtSrand)
// with the same seed and leaves it 750 draws further on.
QK_API void QkRand_Seed(tQKRAND* rand, DWORD seed);
// Releases the record; null is ignored.
QK_API void QkRand_Free(tQKRAND* rand);
// One step: the new word.
QK_API DWORD QkRand_Next(tQKRAND* rand);
// One step reduced to its low 16 bits: k / 65536, in [0, 1).
QK_API double QkRand_NextDouble(tQKRAND* rand);

namespace qk {
// The C runtime's generator as the suite's hosts know it: a linear congruential generator per
// thread (seed 1 until seeded) that draws 15-bit numbers, 0..32767. The generator and the
// placement control's arrangements use it in place of the C library's rand(), whose range here
// is 31 bits and would not fill the register's words as laid out.
void CrtSrand(unsigned seed);
int CrtRand();
}  // namespace qk

// The mixer configuration record that the host keeps in its files, read back from a stream.
#pragma once

#include <cstddef>

#include "base/qkapi.h"
#include "base/qkresult.h"
#include "platform/qkwin.h"

struct QK_API _tmixerprops {
  DWORD dwWord1;
  DWORD dwField1;
  DWORD dwWord2;
  BYTE abField2[520];
  DWORD dwWord3;
  DWORD dwWord4;
  DWORD dwWord5;
  BYTE abField3[168];
  DWORD dwWord6;
  DWORD dwField4;
  DWORD dwWord7;
  DWORD dwWord8;
  DWORD dwWord9;

  // Reads the nine words from the stream's position: the version-4096 form (a version word and
  // words 1 to 9) or the older form (words 1, 2, 3, 5 to 9; word 4 is 0). `out` is written only
  // on success; a short record gives QK_E_FILEREAD.
  static HRESULT Create(IStream* stream, int ignored, _tmixerprops* out);
  // Writes nothing.
  HRESULT Persist(IStream* stream, int ignored);
};
static_assert(offsetof(_tmixerprops, abField2) == 12 && offsetof(_tmixerprops, dwWord3) == 532 &&
              offsetof(_tmixerprops, abField3) == 544 && offsetof(_tmixerprops, dwWord6) == 712 &&
              sizeof(_tmixerprops) == 732);

// The C interface of SoundTouch as the built-in stretch kit loads it (qkstretchkit.cpp): not
// linked, loaded by the first call, the loading thread's floating-point environment given back.
#pragma once

namespace qk {

// Its setting numbers, as its header gives them.
constexpr int kTouchSettingUseQuickSeek = 2, kTouchSettingNominalInputSequence = 6, kTouchSettingInitialLatency = 8;

struct TouchApi {
  void* (*create)();
  void (*destroy)(void*);
  void (*setTempo)(void*, float);
  void (*setPitch)(void*, float);
  int (*setChannels)(void*, unsigned);
  int (*setSampleRate)(void*, unsigned);
  int (*setSetting)(void*, int, int);
  int (*getSetting)(void*, int);
  int (*putSamples)(void*, const float*, unsigned);
  unsigned (*receiveSamples)(void*, float*, unsigned);
  unsigned (*numSamples)(void*);
  unsigned (*numUnprocessedSamples)(void*);
  void (*clear)(void*);
};

// The interface, loaded on the first call; null when the library or one of its functions is
// missing. Once loaded it stays for the life of the process.
const TouchApi* TouchInterface();

}  // namespace qk

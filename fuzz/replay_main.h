// The fuzz targets a replay program holds (replay_main.cpp; fuzz/CMakeLists.txt generates the
// table of each program).
#pragma once
#include <cstddef>
#include <cstdint>

struct QkFuzzReplayTarget {
  const char* name;
  int (*testOneInput)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

extern const QkFuzzReplayTarget kQkFuzzReplayTargets[];
extern const size_t kQkFuzzReplayTargetCount;

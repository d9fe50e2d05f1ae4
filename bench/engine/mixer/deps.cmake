# The render benchmark builds its mixer over the tests' stand-in audio class.
target_include_directories(bench_${n} PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine/mixer)

# The render benchmark builds its mixer over the tests' stand-in audio class.
target_include_directories(bench_${n} PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine/mixer)
# The peer of the device-fill benchmark.
pkg_check_modules(VOLK REQUIRED IMPORTED_TARGET volk)
target_link_libraries(bench_${n} PRIVATE PkgConfig::VOLK)

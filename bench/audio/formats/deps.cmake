# The peer library of the conversion benchmark.
pkg_check_modules(SWR REQUIRED IMPORTED_TARGET libswresample libavutil)
target_link_libraries(bench_audio_formats PRIVATE PkgConfig::SWR)
# The peer of the mix and pan benchmark.
pkg_check_modules(VOLK REQUIRED IMPORTED_TARGET volk)
target_link_libraries(bench_audio_formats PRIVATE PkgConfig::VOLK)

# The peer of the WAV sink benchmark.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(bench_platform PRIVATE PkgConfig::SNDFILE)

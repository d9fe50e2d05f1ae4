# The drawing benchmarks run pixman beside our blits; the WAV sink benchmark runs libsndfile.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(bench_${n} PRIVATE PkgConfig::PIXMAN PkgConfig::SNDFILE)
